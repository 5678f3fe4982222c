#pragma once
// The web share: the page a browser finds at "/", the texts of the pages, and the
// download direction (prepare-download asks the device's user, download serves one
// offered file). The upload direction is the receiving endpoints, spoken by the upload
// page.

#include "core/http/server/app_state.hpp"
#include "core/http/server/client_info.hpp"
#include "core/http/server/error.hpp"
#include "core/http/server/exchange.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tidewren::http::server::web {

/// The Content-Type of every page.
inline constexpr std::string_view html_content_type = "text/html; charset=utf-8";

/// GET "/": the page of the mode (or its override): 403 with the refusal page while the
/// web share is disabled, else 200 with the download or the upload page. Every page is
/// sent with X-Frame-Options DENY and a Content-Security-Policy: for a built-in page
/// content_security_policy() of it, for an override only "frame-ancestors 'none'".
boost::asio::awaitable<HandlerResult> page(Request& request, const AppState& state, const RequestClientInfo& client);

/// GET "/i18n.json": 200 with i18n_json() of the configured texts, in every mode.
boost::asio::awaitable<HandlerResult> texts(Request& request, const AppState& state, const RequestClientInfo& client);

/// POST prepare-download: resumes the caller's accepted session, or checks the PIN and
/// asks the service (DownloadRequest) for a new one; answers the offer.
boost::asio::awaitable<HandlerResult> prepare_download(Request& request, const AppState& state,
                                                       const RequestClientInfo& client);

/// GET download: one offered file, for the caller's accepted session, its content from
/// the service (FileContentRequest), streamed.
boost::asio::awaitable<HandlerResult> download(Request& request, const AppState& state,
                                               const RequestClientInfo& client);

/// The Content-Security-Policy of a page of this server: nothing is loaded but the
/// page's own inline scripts and styles (`<script>` and `<style>` elements without
/// attributes, each allowed by the SHA-256 of its content) and requests to this server;
/// the page may be shown in no frame.
std::string content_security_policy(std::string_view page);

/// The texts as one compact JSON object, the eleven keys in their fixed order.
std::string i18n_json(const WebTexts& texts);

/// The User-Agent passed on to the service: the header when every byte is visible ASCII
/// or a tab; otherwise nothing.
std::optional<std::string> usable_user_agent(std::optional<std::string_view> header);

/// The Content-Disposition of an offered file: `attachment; filename="{}"` with every
/// "/" of `file_name` written as "-" and every '"' and '\' escaped by a '\' (so the name
/// stays one quoted string). Nothing when the result is no valid header value (a control
/// character other than tab, or DEL).
std::optional<std::string> content_disposition(std::string_view file_name);

}  // namespace tidewren::http::server::web
