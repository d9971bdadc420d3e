#pragma once
// Safe uploads: an upload is written to a temporary file ("<name>{krvtmp}", or "{krvtmp}0",
// "{krvtmp}1", ... when that exists) in the upload temporary folder, and only when the stream is
// released does it replace its target, atomically: the target is the old file or the new one at
// every moment, never missing and never half written.
//
// Blocking file work (copies of whole files): call it off the network loops. Any thread.

#include <cstdint>
#include <string>

namespace korvel::ftp::policy {

inline constexpr const char* kSafeUploadMarker = "{krvtmp}";

// Creates the temporary file of an upload to `target` (empty, exclusively, so two uploads never
// share one) and returns its name: `temp_folder` + the target's file name, or the target path
// itself when `temp_folder` is empty, followed by the marker and, when taken, a number. Throws
// std::runtime_error when no such file can be made.
std::string create_safe_upload_file(const std::string& temp_folder, const std::string& target);

// The file a safe upload of `path` replaces, checked before any byte arrives: `path` with its
// symbolic links followed (an upload through a link writes the file it names, as a plain upload
// does, and the link stays). Throws std::runtime_error ("Cannot open file \"<path>\": <reason>",
// the plain upload's text) when the upload could not take that file's place: a file this process
// may not write (its permission bits are not passed over by the rename), a folder that is missing
// or may not be written, too many links.
std::string safe_upload_target(const std::string& path);

// An append or a restart through a temporary file: the upload wrote the bytes [`start`, `end`)
// of `temp`; every other byte comes from `original` (its start before them, its rest after them),
// so that `temp` becomes the file the upload made of `original`. Throws std::runtime_error with
// the system's reason on failure. Copies up to the whole original: call it off the network loops.
void fill_from_original(const std::string& original, const std::string& temp, std::int64_t start, std::int64_t end);

// Puts `temp` in the place of `target` and removes `temp`: rename(2) when both lie on one file
// system, else a whole copy beside the target that is then renamed over it. A target
// that existed keeps its permission bits. Throws std::runtime_error (the target then is as it
// was, and `temp` is kept for the caller to remove).
void replace_file_atomically(const std::string& temp, const std::string& target);

// Removes the temporary files that uploads left in `temp_folder` when the program ended without
// releasing them (a crash, a kill). Called at start, before any upload runs.
void remove_stale_safe_uploads(const std::string& temp_folder);

}  // namespace korvel::ftp::policy
