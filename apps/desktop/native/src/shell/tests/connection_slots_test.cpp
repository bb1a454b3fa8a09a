// The browser mode's connection places as pure bookkeeping: who gets a place, who gives one up.
#include "voxt_shell/connection_slots.hpp"

#include <gtest/gtest.h>

namespace voxt::shell {
namespace {

TEST(ConnectionSlots, AdmitsUpToItsCapacityThenTakesTheLongestWaitingPlace) {
  ConnectionSlots slots(3);
  for (ConnectionSlots::Id id = 1; id <= 3; ++id) {
    const auto admission = slots.admit(id);
    EXPECT_TRUE(admission.admitted);
    EXPECT_FALSE(admission.evicted);
  }
  // 2 began waiting before 1 and 3; 1 waits again later than 3 (a next request on it).
  ASSERT_TRUE(slots.waiting(2));
  ASSERT_TRUE(slots.waiting(1));
  ASSERT_TRUE(slots.waiting(3));
  ASSERT_TRUE(slots.serving(1));
  ASSERT_TRUE(slots.waiting(1));

  const auto fourth = slots.admit(4);
  EXPECT_TRUE(fourth.admitted);
  EXPECT_EQ(fourth.evicted, 2u);
  EXPECT_EQ(slots.open(), 3u);
  const auto fifth = slots.admit(5);
  EXPECT_EQ(fifth.evicted, 3u);
  const auto sixth = slots.admit(6);
  EXPECT_EQ(sixth.evicted, 1u);

  // An evicted connection holds nothing any more, and its late close frees nobody's place.
  EXPECT_FALSE(slots.waiting(2));
  EXPECT_FALSE(slots.serving(3));
  slots.closed(1);
  EXPECT_EQ(slots.open(), 3u);
}

TEST(ConnectionSlots, NeverEvictsAConnectionNotYetStartedOrServingARequest) {
  struct Case {
    const char* name;
    void (*stage)(ConnectionSlots&, ConnectionSlots::Id);
    bool admitted;
  };
  const Case cases[] = {
      {"queued", [](ConnectionSlots&, ConnectionSlots::Id) {}, false},
      {"serving",
       [](ConnectionSlots& s, ConnectionSlots::Id id) {
         s.waiting(id);
         s.serving(id);
       },
       false},
      {"waiting", [](ConnectionSlots& s, ConnectionSlots::Id id) { s.waiting(id); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSlots slots(2);
    for (ConnectionSlots::Id id = 1; id <= 2; ++id) {
      ASSERT_TRUE(slots.admit(id).admitted);
      c.stage(slots, id);
    }
    const auto third = slots.admit(3);
    EXPECT_EQ(third.admitted, c.admitted);
    EXPECT_EQ(third.evicted.has_value(), c.admitted);
    EXPECT_EQ(slots.open(), 2u);
  }
}

TEST(ConnectionSlots, AClosedConnectionFreesItsPlace) {
  ConnectionSlots slots(1);
  ASSERT_TRUE(slots.admit(1).admitted);
  slots.serving(1);
  EXPECT_FALSE(slots.admit(2).admitted);
  slots.closed(1);
  const auto third = slots.admit(3);
  EXPECT_TRUE(third.admitted);
  EXPECT_FALSE(third.evicted);
}

}  // namespace
}  // namespace voxt::shell
