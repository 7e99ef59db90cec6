// Linked into every test program: Winsock started for the whole run on Windows (nothing
// elsewhere), as the programs start it in their main.
#include <gtest/gtest.h>

#include <memory>

#include "net/socketcalls.h"

namespace {

class TSocketLibraryEnvironment final : public testing::Environment {
 public:
  void SetUp() override { library_ = std::make_unique<tilara::TSocketLibrary>(); }
  void TearDown() override { library_.reset(); }

 private:
  std::unique_ptr<tilara::TSocketLibrary> library_;
};

[[maybe_unused]] testing::Environment* const kSocketLibrary =
    testing::AddGlobalTestEnvironment(new TSocketLibraryEnvironment);

}  // namespace
