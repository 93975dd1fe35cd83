// The static web client: files that lie directly in the main folder's "client/".
//
// Only the first segment of the (clean) request path names an entry there: "/app.js" and
// "/app.js/x" both serve "client/app.js"; a name that is not an entry of the folder (or an empty
// one) serves "client/index.html". A folder is served as its "index.html", or as a listing of its
// entries when it has none; a missing "client/index.html" gives 404 "404 page not found". The
// content type follows the file's extension (".js" is "text/javascript"). The name never carries
// "/" and is never "." or "..", so nothing outside the folder is reached by name; an entry whose
// symlinks lead out of the folder (resolved, compared with the resolved folder) counts as no
// entry, and only regular files are read (anything else answers 404).
//
// Thread-safety: reads the disk; any thread (run it on the blocking pool).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace korvald::web_client_api {

// Fills `res` (status, content type, body) for the first path segment `segment`.
void ServeStatic(const std::string& client_folder, const std::string& segment,
                 boost::beast::http::response<boost::beast::http::string_body>& res);

}  // namespace korvald::web_client_api
