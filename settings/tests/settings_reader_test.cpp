// The saved file read by a reader nobody here wrote: Python's configparser and base64 module.
#include "settings/settings.hpp"
#include "settings_folder.hpp"

#include <cstdio>
#include <gtest/gtest.h>

using namespace korvel::settings;
using namespace korvel::settings::testing;

namespace {

// Runs a shell command and returns all it wrote to stdout. The result is empty when the pipe
// cannot be opened, and the exit status is not looked at.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

}  // namespace

TEST_F(SettingsFolder, PythonReadsTheSavedFile)
{
    TSettings settings;
    settings.setmainpath(folder_.string());
    settings.loadsettings();
    settings.greetingtext = "Hi\r\nyou";
    settings.servertitle = "Grüße";
    ASSERT_TRUE(settings.savesettings());
    const std::string script = folder_ / "read.py";
    // The script pads the encoded greeting with '=' to a multiple of four, so a value saved
    // without padding still decodes.
    write_file(script,
               "import base64, configparser, sys\n"
               "p = configparser.ConfigParser(interpolation=None)\n"
               "p.read(sys.argv[1], encoding='utf-8')\n"
               "s = p['ftpsettings']\n"
               "g = s['greetingtext2']\n"
               "print(repr(base64.b64decode(g + '=' * (-len(g) % 4)).decode('utf-8')))\n"
               "print(s['servertitle'], s['serverport'], s['ssl_implicit_ssl'], len(s))\n"
               "print(','.join(list(s)[:3]))\n");
    // Expects the greeting with its CRLF, the UTF-8 title, all 54 keys of a save and the first
    // three in save order.
    EXPECT_EQ(run(std::string(KORVEL_PYTHON) + " '" + script + "' '" + file().string() + "'"),
              "'Hi\\r\\nyou'\nGrüße 21 1 54\nstartonstartup,greetingtext2,pasvipaddr\n");
}
