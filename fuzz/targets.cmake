# The fuzz targets, and the project sources they read (paths from the repository root). Read by
# fuzz/CMakeLists.txt, which builds them, and by fuzz/smoke_tests.cmake, which runs each briefly as
# a test. A new parser that takes outside input gets a target here, a harness <name>_fuzz.cpp and a
# seed corpus in corpus/<name>/ (and a dictionary <name>.dict where keywords help).
#   command_line  strip_telnet, split_command, UTF-8 detection, split_quoted_words,
#                 parse_listing_params, parse_checksum_params, effective_range
#   port_params   parse_port_params, parse_eprt_params
#   ini_file      IniFile parse/get/set/text, parse_integer, parse_decimal
#   list_text     split_list, join_list, split_pair, directoryaccess
#   banned_list   address_matches, TSettings::isbanned, TSettings::addbanned
#   wildcard      wildcardmatch against the rule written as stated
#   utf8          decode_utf8, utf8_length, is_wellformed_utf8, uppertext/lowertext/sametext,
#                 is_wellformed_utf8_multibyte
#   tftp_packet   parse_request, packet_opcode/packet_block, negotiate, make_oack, netascii blocks
#   data_lines    parse_domainalias_line/format_domainalias_line, parse_data_datetime/format_data_datetime
#   form_params   decode_form_text, param_value, is_form_content_type (web request parameters)
set(KORVEL_FUZZ_TARGETS command_line port_params ini_file list_text banned_list wildcard utf8 tftp_packet data_lines
    form_params)

set(KORVEL_FUZZ_SOURCES
    accounts/directory_access.cpp
    common/datetime.cpp common/file_replace.cpp common/ini_file.cpp common/list_text.cpp common/number_format.cpp
    common/text.cpp common/utf8.cpp common/wildcard.cpp
    ftp/engine/checksum.cpp ftp/engine/command_parsing.cpp ftp/engine/dir_listing.cpp
    protection/domain_aliases.cpp
    settings/address_pattern.cpp settings/banned_list.cpp settings/settings.cpp
    tftp/server/block_io.cpp tftp/server/options.cpp tftp/server/packet.cpp
    web/http/form_params.cpp)
