// The static web client: files that lie directly in the main folder's "client/".
//
// Only the first segment of the (clean) request path names an entry there: "/app.js" and
// "/app.js/x" both serve "client/app.js"; a name that is not an entry of the folder (or an empty
// one) serves "client/index.html". A folder is served as its "index.html", or as a listing of its
// entries when it has none; a missing "client/index.html" gives 404 "404 page not found". The
// content type follows the file's extension (".js" and ".mjs" are "text/javascript", ".map"
// "application/json"). A name with "/" in it (an escaped "%2F"), "." or ".." names no entry, so
// nothing outside the folder is reached by name; an entry whose
// symlinks lead out of the folder (resolved, compared with the resolved folder) counts as no
// entry, and only regular files are read (anything else answers 404).
//
// A file's reply carries its validators (ETag, Last-Modified) and "Accept-Ranges: bytes"; the
// conditional fields of the request give 304 or 412 (http_preconditions.h), and a GET's Range
// field 206 or 416 (http_range.h; If-Range drops the range when the file has changed). The body
// is filled for HEAD too: the caller sends the head alone, with the length of the body.
//
// Thread-safety: reads the disk; any thread (run it on the blocking pool).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace korvald::web_client_api {

// Fills `res` (status, fields, body) for the request `req` (GET or HEAD) whose first path
// segment, decoded, is `segment`.
void ServeStatic(const std::string& client_folder, const std::string& segment,
                 const boost::beast::http::request<boost::beast::http::string_body>& req,
                 boost::beast::http::response<boost::beast::http::string_body>& res);

}  // namespace korvald::web_client_api
