#pragma once
// The built-in web share pages, compiled in from the HTML files beside this header.

#include <string_view>

namespace tidewren::http::server::web::pages {

/// refusal.html: "403 Forbidden", served while the web share is disabled.
extern const std::string_view refusal;
/// download.html: lists the offered files once the device's user allows it.
extern const std::string_view download;
/// upload.html: sends chosen or dropped files through prepare-upload and upload.
extern const std::string_view upload;

}  // namespace tidewren::http::server::web::pages
