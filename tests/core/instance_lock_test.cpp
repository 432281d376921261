#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/paths.h"
#include "core/platform/process.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

// One holder per name at a time, even within one process (a second start is another process,
// which the system treats alike); letting go makes room for the next.
TEST(InstanceLock, OneHolderPerNameUntilItLetsGo) {
    const test::TempDir tmp;  // for a name no other test run uses
    const std::string name = path_to_utf8(tmp.path().filename());
    auto first = std::make_unique<platform::InstanceLock>(name);
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(platform::InstanceLock(name).held());
    EXPECT_TRUE(platform::InstanceLock(name + "-autre").held()) << "another name is another program";
    EXPECT_FALSE(platform::InstanceLock(name).held()) << "a refused try changes nothing";
    first.reset();
    platform::InstanceLock next(name);
    EXPECT_TRUE(next.held());
    EXPECT_FALSE(platform::InstanceLock(name).held());
}

}  // namespace
}  // namespace plovarin
