// Static files served by folder, and the header lines that every static file carries.
//
// A `StaticFileURIs` entry whose URI and FilePath both end in "/" names a folder: a request path
// that starts with the URI serves the file of the same relative name under the folder, with a
// content type chosen by the name's extension. Only plain names are looked up (no "." or ".."
// segment, no hidden file or folder, no back slash, colon or percent sign), and the file found
// must lie inside the folder once every link is resolved. Entries that name one file are always
// looked at first, so a configuration that lists its files works as it always did.
//
// A configuration without any folder entry that lists a file of "web/" (as every configuration
// written by an earlier version does) is given the folder "web/" at "/", open to everybody: a
// module that a later version adds to the browser application then loads on an upgraded
// installation whose configuration never named it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/webserverconfig_class.h"

namespace tilara {

// Sent with every static file and page, after its "Content-Type" line: the browser must not guess
// another type, must not tell other sites which page a link was followed from, and must not show
// the app inside another site's frame.
inline constexpr std::array<std::string_view, 3> kStaticFileHeaders = {
    "X-Content-Type-Options: nosniff",
    "Referrer-Policy: no-referrer",
    "Content-Security-Policy: frame-ancestors 'none'",
};

// The content type for a file name, by its extension (letter case ignored); a name with an
// extension not in the table gets "application/octet-stream".
[[nodiscard]] std::string_view contentTypeForName(std::string_view name);

// The folder entries of `config`, in order, or the implied "web/" folder described above.
[[nodiscard]] std::vector<TStaticFileURI> staticFolders(const TWebServerConfig& config);

struct TStaticFolderFile {
  std::string path;  // the file to send, links resolved
  std::string contentType;
};

// The file that the first folder entry whose URI starts `requestPath` holds under that name, when
// the entry is open to everybody or `authorized` is set. None when the list names the path itself
// (its entry decides, even when it refuses), when no folder holds such a file, when the name is not
// a plain one, when the first folder holding it refuses, or when the list offers that same file
// only with a session (the main page) and `authorized` is not set.
[[nodiscard]] std::optional<TStaticFolderFile> findInStaticFolders(const TWebServerConfig& config,
                                                                   const std::string& requestPath,
                                                                   bool authorized);

}  // namespace tilara
