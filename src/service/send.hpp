#pragma once
// Sending files to a known peer: the checks before anything is sent, the offer, the
// uploads one after another with progress, cancellation from either side, and the one
// "send_end" that closes every transfer.

#include "control/commands.hpp"
#include "core/http/server/client_info.hpp"
#include "service/errors.hpp"
#include "service/state.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::service {

using namespace std::chrono_literals;

/// The least time between two "send_progress" events of one file.
inline constexpr std::chrono::milliseconds progress_interval = 250ms;

/// The media type offered for a file name, from its extension (ASCII case ignored).
std::string_view media_type(std::string_view file_name);

/// The name a path is offered under: its last component (the whole path when it has
/// none), invalid UTF-8 replaced.
std::string offered_file_name(std::string_view path);

/// The longest text "send" offers.
inline constexpr std::size_t max_text_bytes = control::max_send_text_bytes;

/// The name a text is offered under.
inline constexpr std::string_view text_file_name = "text.txt";

/// A file of an offer: read from `path`, or, for a text, the text itself.
struct OfferedFile {
    std::string path;
    model::FileDto dto;
    std::optional<std::string> text;
};

/// A text as the file of an offer with id `id`: "text/plain", its preview the text.
OfferedFile offer_text(std::string text, std::string id);

/// The files of `paths` that can be read (those with a size: files::sizes_of), with ids
/// from their positions in `paths`, each offered under its entry of `names` when given
/// (one per path), else under offered_file_name.
std::vector<OfferedFile> offer_files(const std::vector<std::string>& paths,
                                     const std::vector<std::optional<std::uint64_t>>& sizes,
                                     const std::optional<std::vector<std::string>>& names = std::nullopt);

/// "send": checks, then starts the transfer in the background. The error when the
/// transfer could not start (no event was emitted for it): `transfer_in_progress`,
/// `names_mismatch`, `path_has_nul`, `text_empty`, `text_too_long` or `device_gone`. The
/// files are looked at by the transfer itself, on the file pool: none readable (and no
/// text) ends it with `no_valid_files`' text. A text is offered after the paths, with the
/// next id.
util::Result<void> start_send(const std::shared_ptr<ServiceState>& state, const std::string& fingerprint,
                              const std::vector<std::string>& paths,
                              const std::optional<std::vector<std::string>>& names = std::nullopt,
                              std::optional<std::string> text = std::nullopt,
                              std::optional<std::string> pin = std::nullopt);

/// "cancel_send": fires the running transfer's cancellation, if a transfer runs.
void cancel_send(ServiceState& state);

/// The receiver at `address` cancelled session `session_id`: when that is the running
/// transfer's receiver, the transfer ends as cancelled without telling it back.
void peer_cancelled(ServiceState& state, const std::string& session_id, const http::server::ClientAddress& address);

}  // namespace tidewren::service
