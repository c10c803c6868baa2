/*
 * Tests Error and Result. An empty Error means success and tests false. Errorf with %w wraps an
 * error into a chain, and Is compares identity, not text, along that chain. As finds a typed
 * detail at any depth, and a detail's Matches override can make Is succeed for a sentinel it
 * names.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace tallywick {
namespace {

// Matches succeeds only when a sentinel is set, the status is 401, and the target is that
// sentinel. So building with status 500 gives no match.
struct StatusDetail : ErrorDetail {
  int status = 0;
  const Error* sentinel = nullptr;
  bool Matches(const Error& target) const override {
    return sentinel && status == 401 && target.Is(*sentinel);
  }
};

TEST(Error, SuccessAndFailure) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  Error bad = Error::New("boom");
  EXPECT_TRUE(bad);
  EXPECT_EQ(bad.text(), "boom");
}

TEST(Error, IsComparesIdentityAlongTheChain) {
  Error sentinel = Error::New("not found");
  Error same_text = Error::New("not found");
  Error wrapped = Errorf("outer: %w", Errorf("middle: %w", sentinel));
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(same_text)) << "same text is not the same error";
  EXPECT_EQ(wrapped.text(), "outer: middle: not found");
  EXPECT_FALSE(Error().Is(sentinel));
}

TEST(Error, DetailsAreFoundAnywhereAndMayMatchSentinels) {
  static const Error revoked = Error::New("revoked");
  StatusDetail d;
  d.status = 401;
  d.sentinel = &revoked;
  Error base = Error::WithDetail("HTTP 401", d);
  // The detail sits one level below the wrapper, so As and Is must search the chain rather than
  // look only at the outer error.
  Error wrapped = Errorf("ping for %s failed: %w", "Press 4", base);

  const StatusDetail* found = wrapped.As<StatusDetail>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 401);
  EXPECT_TRUE(wrapped.Is(revoked));

  d.status = 500;
  EXPECT_FALSE(Errorf("x: %w", Error::WithDetail("HTTP 500", d)).Is(revoked));
  EXPECT_EQ(Error::New("plain").As<StatusDetail>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  Result<int> e = Error::New("no");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "no");
}

}  // namespace
}  // namespace tallywick
