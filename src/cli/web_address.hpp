#pragma once
// How a phone finds this device's web share: its address on each interface, a QR code of
// one of them for the phone's camera, and the fingerprint that the browser's warning
// about the self-signed certificate can be checked against.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tidewren::cli {

/// "https://ADDRESS:PORT/" for each address, in their order ("[ADDRESS]" for IPv6).
std::vector<std::string> web_share_urls(const std::vector<std::string>& addresses, std::uint16_t port);

/// `url` with "?pin=" and `pin` percent-encoded (every byte but `A-Z a-z 0-9 - . _ ~`),
/// so that a PIN of any characters reaches the page as it is; `url` when there is none.
std::string with_pin(const std::string& url, const std::optional<std::string>& pin);

/// `text` as a QR code drawn in half blocks: two rows of modules to a line, light modules
/// drawn and dark ones left blank, with a light quiet zone around. Empty when it does not
/// encode.
std::string qr_code(std::string_view text);

/// The first 16 hex digits of a fingerprint in groups of four: "3F2A 9C01 77B0 D4E5".
std::string grouped_fingerprint(std::string_view fingerprint);

/// Writes the URL lines, the QR code of the first (`qr_url`, when `with_qr` and there is
/// an address), the grouped fingerprint and the word about the browser's warning.
void show_web_share(std::ostream& out, const std::vector<std::string>& urls, const std::string& qr_url,
                    std::string_view fingerprint, bool with_qr);

}  // namespace tidewren::cli
