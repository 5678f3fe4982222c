#pragma once
// Small files that must survive a crash whole or not at all: read in one piece, written
// under a temporary name, synced, then put in place and the directory synced.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace tidewren::util {

enum class ReadStatus { read, missing, failed };

struct FileText {
    ReadStatus status = ReadStatus::failed;
    std::string text;
    /// Why the read failed.
    std::error_code error;
};

/// The whole content of the file at `path`.
FileText read_whole_file(const std::filesystem::path& path);

/// How a saved file takes its name.
enum class Placement {
    /// Linked to its name, which never replaces: when a file is already there the save
    /// reports `exists` and leaves it alone. Lets processes starting together agree on
    /// which one created the file.
    create_new,
    /// Renamed over whatever file has the name.
    replace,
};

enum class SaveStatus { saved, exists, failed };

struct SaveResult {
    SaveStatus status = SaveStatus::failed;
    /// Why the save failed.
    std::error_code error;
};

/// Writes `text` to a temporary file beside `path` with mode `mode` (whatever the umask),
/// syncs it, puts it in place as `placement` says and syncs the directory: a crash at any
/// point leaves either the earlier state or the complete new file. The temporary file is
/// gone afterwards, whatever happened.
SaveResult save_durably(const std::filesystem::path& path, std::string_view text, mode_t mode, Placement placement);

/// Makes a directory's entries durable.
bool sync_directory(const std::filesystem::path& dir);

}  // namespace tidewren::util
