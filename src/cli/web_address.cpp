/*
 * Prepares what the command line prints so that a phone can open the web share. web_share_urls
 * turns addresses into URLs, with_pin adds a query to one, and show_web_share writes the lines,
 * the drawn code and the shortened fingerprint to one stream. The URL for the code is passed
 * separately from the listed ones, so the two may differ.
 */
#include "cli/web_address.hpp"

#include "cli/format.hpp"
#include "core/util/url_component.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <memory>

namespace tidewren::cli {

namespace {

// Modules of light margin around the code: enough for phone cameras, which also see the
// terminal's own background beyond it.
constexpr int quiet_zone = 2;
constexpr std::size_t grouped_digits = 16;
constexpr std::size_t digit_group = 4;

}  // namespace

std::vector<std::string> web_share_urls(const std::vector<std::string>& addresses, std::uint16_t port) {
    std::vector<std::string> urls;
    for (const auto& address : addresses)
        urls.push_back(fmt::format("https://{}/", format_address(address, port)));
    return urls;
}

std::string with_pin(const std::string& url, const std::optional<std::string>& pin) {
    if (!pin)
        return url;
    // Encoding keeps a & or # in the PIN from ending the value. The URL must have no query yet, as
    // is the case for those of web_share_urls.
    return url + "?pin=" + util::encode_url_component(*pin);
}

std::string qr_code(std::string_view text) {
    // The encoder needs a terminated string, which a view does not promise.
    const std::string data(text);
    const std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_L), QRcode_free);
    if (!code)
        return {};
    const int width = code->width;
    // Outside the symbol every module is light.
    const auto dark = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= width || y >= width)
            return false;
        return (code->data[y * width + x] & 1) != 0;
    };
    std::string drawn;
    // A symbol's width is odd, so the last line holds a single row of modules: for width 21, y
    // runs from -2 to 22 in 13 lines, and row 23 is past the margin and stays blank.
    for (int y = -quiet_zone; y < width + quiet_zone; y += 2) {
        for (int x = -quiet_zone; x < width + quiet_zone; ++x) {
            const bool top = !dark(x, y);
            const bool bottom = y + 1 < width + quiet_zone && !dark(x, y + 1);
            drawn += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        drawn += '\n';
    }
    return drawn;
}

std::string grouped_fingerprint(std::string_view fingerprint) {
    std::string grouped;
    // substr stops at the end of a shorter fingerprint, which then gives fewer groups.
    const auto digits = fingerprint.substr(0, grouped_digits);
    for (std::size_t at = 0; at < digits.size(); at += digit_group) {
        if (!grouped.empty())
            grouped += ' ';
        grouped += digits.substr(at, digit_group);
    }
    return grouped;
}

void show_web_share(std::ostream& out, const std::vector<std::string>& urls, const std::string& qr_url,
                    std::string_view fingerprint, bool with_qr) {
    for (const auto& url : urls)
        out << "  " << url << "\n";
    if (with_qr && !urls.empty())
        out << qr_code(qr_url);
    out << "Fingerprint: " << grouped_fingerprint(fingerprint)
        << " (the start of the certificate's SHA-256 fingerprint)\n"
        << "The browser will warn that the certificate is self-signed: check that its SHA-256 fingerprint "
           "starts with these digits.\n";
}

}  // namespace tidewren::cli
