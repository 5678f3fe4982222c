#pragma once
// Received files kept in their folders, when the front end asks for it: the folders an
// offered name leads through, each made safe as a file name is, and the folders an
// incoming session makes for them under the download directory. Every folder is made by
// the session itself, step by step from the download directory's descriptor, and entered
// only through a descriptor that was opened without following a link: whatever else is
// there under a folder's name (a link, a file, a folder that was there before) is left
// alone and the folder takes the next numbered name, so nothing is ever written outside
// the download directory, nor mixed into a folder the session did not make.

#include "service/files.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::service::files {

/// The most folders a received file is kept in, one inside the other: a name that leads
/// deeper keeps its first ones, so a peer cannot make a file cost a folder per byte.
inline constexpr std::size_t max_folder_depth = 32;

/// The pieces of an offered name between "/" and "\", empty, "." and ".." pieces left
/// out: the file's own name last, the folders it leads through before it.
std::vector<std::string_view> offered_name_pieces(std::string_view offered);

/// The folders the offered name of a received file leads through: each piece of
/// `offered` between "/" and "\" before its last usable one (the file's own name, see
/// received_file_name), empty, "." and ".." pieces left out, each made safe as a file
/// name is; a piece nothing is left of is left out too; the first max_folder_depth of
/// them. Nothing for a bare name.
std::vector<std::string> received_folders(std::string_view offered);

/// A folder a session made, open, and where the search for a free name of each file
/// placed in it goes on.
struct MadeFolder {
    Directory dir;
    std::shared_ptr<NameNumbers> numbers;
};

/// The folders an incoming session made under the download directory, by the safe
/// folder names that lead to each: the session's files of one folder go into the one
/// folder made for it. The first file of a top folder whose name is taken in the download
/// directory makes "{name} (2)" (and so on), and the session's other files of that folder
/// follow it there: a folder sent twice lands whole beside the first one. A folder found
/// gone or replaced between two files is made anew, under the next free name. Safe to
/// share between threads.
class SessionFolders {
public:
    using Opened = boost::system::result<MadeFolder, NotPlaced>;

    /// The folder `folders` (not empty) leads to below `download`, made where this session
    /// has not made it yet. Each folder made is durable in its parent before this returns.
    /// Failures name the folder ("Failed to create {path}: {system error}", or "Failed to
    /// sync {dir}: {system error}"), their cause the system's error alone.
    Opened open(const Directory& download, const std::vector<std::string>& folders);

private:
    struct Made {
        std::string name;
        std::shared_ptr<NameNumbers> numbers;
    };

    std::mutex mutex_;
    /// By the names the folders above took and the folder's own safe name, joined with
    /// "/": the name each took in its parent. A folder made anew starts afresh below.
    std::map<std::string, Made> made_;
    /// Where the search for a free name of each folder goes on, by the same key.
    NameNumbers folder_numbers_;
};

/// Moves the complete file `staged` into the folder `folders` (not empty) leads to below
/// `download`, making what this session has not made yet, under the first free numbered
/// name of `name` there, and makes the move durable (as place() does). A folder that
/// cannot be made removes the staged file.
Placed place_in_folders(const StagedFile& staged, const Directory& download, const std::vector<std::string>& folders,
                        std::string_view name, SessionFolders& session);

/// The same on the file pool.
boost::asio::awaitable<Placed> place_in_folders(runtime::FileIoPool& pool, StagedFile staged, Directory download,
                                                std::vector<std::string> folders, std::string name,
                                                std::shared_ptr<SessionFolders> session);

}  // namespace tidewren::service::files
