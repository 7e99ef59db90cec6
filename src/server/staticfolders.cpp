// Looking up a request path in the configured static folders.
#include "server/staticfolders.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tilara {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWebFolder = "web/";

struct TTypeByExtension {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};

constexpr TTypeByExtension kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"crt", "application/x-x509-ca-cert"},
};

std::string lowerAZ(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A relative name made only of plain segments: nothing that climbs, hides or reads differently on
// another system.
bool isPlainRelativeName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash - start);
    if (segment.empty() || segment.front() == '.') return false;
    for (const char c : segment) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f || c == '\\' || c == ':' || c == '%') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// `inner` is `outer` itself or lies below it; both are canonical.
bool liesInside(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// Paths are UTF-8 text everywhere in the server, whatever the system's own encoding.
fs::path utf8Path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8Text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::string> fileInFolder(const std::string& folder, std::string_view name) {
  std::error_code error;
  const fs::path root = fs::canonical(utf8Path(folder), error);
  if (error) return std::nullopt;
  const fs::path file = fs::canonical(root / utf8Path(name), error);
  if (error || !liesInside(file, root) || file == root) return std::nullopt;
  if (!fs::is_regular_file(file, error) || error) return std::nullopt;
  return utf8Text(file);
}

bool listedForSessionsOnly(const TWebServerConfig& config, const TStaticFileURI& folder,
                           std::string_view name) {
  for (const auto& listed : config.StaticFileURIs) {
    if (listed.RequireAuthorized && !listed.isFolder() &&
        listed.FilePath.size() == folder.FilePath.size() + name.size() &&
        listed.FilePath.starts_with(folder.FilePath) && listed.FilePath.ends_with(name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view contentTypeForName(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = lowerAZ(base.substr(dot + 1));
    for (const auto& known : kTypes) {
      if (known.extension == extension) return known.type;
    }
  }
  return "application/octet-stream";
}

std::vector<TStaticFileURI> staticFolders(const TWebServerConfig& config) {
  std::vector<TStaticFileURI> folders;
  bool listsWebFile = false;
  for (const auto& entry : config.StaticFileURIs) {
    if (entry.isFolder()) {
      folders.push_back(entry);
    } else if (entry.FilePath.starts_with(kWebFolder)) {
      listsWebFile = true;
    }
  }
  if (folders.empty() && listsWebFile) {
    folders.push_back({"/", std::string(kWebFolder), "", false});
  }
  return folders;
}

std::optional<TStaticFolderFile> findInStaticFolders(const TWebServerConfig& config,
                                                     const std::string& requestPath,
                                                     bool authorized) {
  // A path that the list names is the list's to answer, also when its entry refuses.
  for (const auto& listed : config.StaticFileURIs) {
    if (!listed.isFolder() && listed.URI == requestPath) return std::nullopt;
  }
  for (const auto& folder : staticFolders(config)) {
    if (!requestPath.starts_with(folder.URI)) continue;
    const std::string_view name = std::string_view(requestPath).substr(folder.URI.size());
    if (!isPlainRelativeName(name)) continue;
    std::optional<std::string> file = fileInFolder(config.BaseDir + folder.FilePath, name);
    if (!file) continue;
    // As with listed files, the first folder that holds the file decides alone; a file that the
    // list offers only with a session ("/main") is not open to everybody under its own name.
    if (!authorized && (folder.RequireAuthorized || listedForSessionsOnly(config, folder, name))) {
      return std::nullopt;
    }
    return TStaticFolderFile{std::move(*file), std::string(contentTypeForName(name))};
  }
  return std::nullopt;
}

}  // namespace tilara
