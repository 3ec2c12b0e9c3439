// The scheduler's callable: small callables inside it, larger ones on the heap, both copied,
// moved and released like std::function.
#include "platform/engine/small_function.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace kestrova::engine {
namespace {

using Fn = SmallFunction<int(int)>;

// A callable that counts its calls in its own state and shares `alive` to show when it is gone.
template <std::size_t Padding>
struct Counter {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  int calls = 0;
  std::array<char, Padding> padding{};
  int operator()(int x) { return x + ++calls; }
};

template <class Callable>
void BehavesLikeAFunction(bool inlineExpected) {
  EXPECT_EQ(Fn::KeepsInline<Callable>(), inlineExpected);
  Callable callable;
  std::weak_ptr<int> alive = callable.alive;
  Fn f = std::move(callable);
  callable.alive.reset();
  ASSERT_TRUE(f);
  EXPECT_EQ(f(10), 11);
  // A copy carries the state so far and goes on by itself.
  Fn copy = f;
  EXPECT_EQ(copy(10), 12);
  EXPECT_EQ(copy(10), 13);
  EXPECT_EQ(f(10), 12);
  // A move leaves the source empty.
  Fn moved = std::move(f);
  EXPECT_FALSE(f);  // NOLINT: checking the moved-from state is the point
  EXPECT_EQ(moved(10), 13);
  EXPECT_THROW(f(1), std::bad_function_call);
  // Every copy releases the callable: none is left once the last goes.
  moved = nullptr;
  EXPECT_FALSE(alive.expired());
  copy = Fn();
  EXPECT_TRUE(alive.expired());
}

TEST(SmallFunctions, SmallCallablesStayInside) {
  BehavesLikeAFunction<Counter<8>>(true);
}

TEST(SmallFunctions, LargeCallablesGoToTheHeap) {
  BehavesLikeAFunction<Counter<128>>(false);
}

TEST(SmallFunctions, AnEmptyStdFunctionOrPointerGivesAnEmptyOne) {
  const std::function<int(int)> none;
  EXPECT_FALSE(Fn(none));
  int (*noPointer)(int) = nullptr;
  EXPECT_FALSE(Fn(noPointer));
  const std::function<int(int)> twice = [](int x) { return 2 * x; };
  EXPECT_EQ(Fn(twice)(4), 8);
  EXPECT_EQ(Fn([](int x) { return x - 1; })(4), 3);
}

TEST(SmallFunctions, AssigningOneToItselfKeepsIt) {
  Fn f = [](int x) { return x * 3; };
  Fn& same = f;
  f = same;
  EXPECT_EQ(f(2), 6);
  f = std::move(same);
  EXPECT_EQ(f(2), 6);
}

}  // namespace
}  // namespace kestrova::engine
