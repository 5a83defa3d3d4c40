/*
 * Checks how an instance identifier becomes a bus name, an object path and an interface, or is
 * refused; no bus is needed.
 */
#include "apps/desktop/src/single_instance/single_instance.h"

#include <gtest/gtest.h>

namespace morvalix::desktop::single_instance {
namespace {

// The refused ones have no dot, are empty, start an element with a digit, hold an empty element,
// or are a connection's unique name like :1.42.
TEST(Names, AreTheIdentifiersOwnOrRefused) {
  struct Case {
    const char* identifier;
    const char* path;  // null: refused
    const char* interface;
  } cases[] = {
      {"dev.morvalix.desktop", "/dev/morvalix/desktop", "dev.morvalix.desktop"},
      {"dev.morvalix.desktop.dev", "/dev/morvalix/desktop/dev", "dev.morvalix.desktop.dev"},
      {"org.example.my-app", "/org/example/my_app", "org.example.my_app"},
      {"desktop", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"org.1example.app", nullptr, nullptr},
      {"org.example..app", nullptr, nullptr},
      {":1.42", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto n = names_for(c.identifier);
    if (!c.path) {
      EXPECT_FALSE(n) << c.identifier;
      continue;
    }
    ASSERT_TRUE(n) << c.identifier << ": " << n.error().message();
    // The bus name is compared with the identifier itself, so the dash in my-app must survive here
    // while the path and interface change it.
    EXPECT_EQ(n->bus_name, c.identifier);
    EXPECT_EQ(n->interface, c.interface);
    EXPECT_EQ(n->path, c.path);
  }
}

}  // namespace
}  // namespace morvalix::desktop::single_instance
