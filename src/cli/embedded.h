// Files built into the headless program: the sample configuration and the browser application.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tilara {

struct EmbeddedFile {
  const char* path;  // relative to the program's folder, e.g. "web/login.html"
  const unsigned char* data;
  std::size_t size;
};

const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace tilara
