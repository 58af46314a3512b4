// The reassembler's ring buffer: fit, wrap, peek, array sizes, and a random
// walk checked against a plain FIFO.

#include "net/msgBuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <string>

using COMMON::msgBuf;

namespace {

// Copies the peeked bytes into a string at once, so a test compares values and not a pointer into
// the ring. A refused peek comes back as a marker text that shows up plainly in a failed
// comparison.
std::string peek(msgBuf& b, int len) {
  char* p = nullptr;
  if (!b.pop_buf_test(p, len)) return "<refused>";
  return std::string(p, static_cast<size_t>(len));
}

// The expected array size is the next multiple of 1024 strictly above the capacity: 81920 is 80 *
// 1024, so it gets 81 * 1024 = 82944, and 1024 itself gets 2048. Capacity 0 still gets 1024, while
// the usable size stays exactly what was asked for.
TEST(MsgBuf, InitSizes) {
  const std::pair<int, int> cases[] = {{81920, 82944}, {1000, 1024}, {1023, 1024},
                                       {1024, 2048}, {0, 1024}, {10, 1024}};
  for (const auto& c : cases) {
    msgBuf b;
    ASSERT_TRUE(b.init(c.first));
    EXPECT_EQ(c.second, b.get_array_size()) << c.first;
    EXPECT_EQ(c.first, b.get_buf_size());
    EXPECT_EQ(c.first, b.get_free_size());
    EXPECT_EQ(0, b.get_buf_len());
  }
  msgBuf b;
  EXPECT_FALSE(b.init(-1));
  EXPECT_FALSE(b.init(INT_MAX));  // its arrays would not have an int size
  EXPECT_EQ(0, b.get_buf_size());
}

TEST(MsgBuf, FitWrapAndPeek) {
  msgBuf b;
  ASSERT_TRUE(b.init(10));
  ASSERT_TRUE(b.push_buf("abcdefgh", 8));
  // With 8 of 10 bytes stored, 3 more do not fit. The push is refused whole, so the length stays 8
  // and the next push of 2 fills the ring exactly.
  EXPECT_FALSE(b.push_buf("xyz", 3));
  EXPECT_EQ(8, b.get_buf_len());
  EXPECT_TRUE(b.push_buf("ij", 2));
  EXPECT_EQ(0, b.get_free_size());
  char out[16] = {};
  ASSERT_TRUE(b.pop_buf(out, 5));
  EXPECT_EQ("abcde", std::string(out, 5));
  // Five bytes (fghij) are left after the pop, so these five fill the ring again and run past its
  // end to the front.
  ASSERT_TRUE(b.push_buf("klmno", 5));
  EXPECT_EQ("fghijklmno", peek(b, 10));  // assembled across the wrap
  EXPECT_EQ("fgh", peek(b, 3));          // peeking removes nothing
  EXPECT_EQ("<refused>", peek(b, 11));
  EXPECT_EQ("<refused>", peek(b, 0));
  ASSERT_TRUE(b.pop_buf(out, 10));
  EXPECT_EQ("fghijklmno", std::string(out, 10));
  EXPECT_FALSE(b.pop_buf(out, 1));
  EXPECT_FALSE(b.pop_buf(out, -1));
  EXPECT_FALSE(b.push_buf("a", -1));
  // A push of nothing succeeds even with a null pointer, whereas a peek of length 0 is refused.
  EXPECT_TRUE(b.push_buf(nullptr, 0));
}

TEST(MsgBuf, SingleStoredByteStaysFirst) {
  msgBuf b;
  ASSERT_TRUE(b.init(4));
  ASSERT_TRUE(b.push_buf("abc", 3));
  char out[4];
  // Only c is left, and it does not sit at the front of the storage. Pushing three more fills the
  // capacity of 4 across the wrap, and c must still come out first.
  ASSERT_TRUE(b.pop_buf(out, 2));
  ASSERT_EQ(1, b.get_buf_len());
  ASSERT_TRUE(b.push_buf("def", 3));
  EXPECT_EQ("cdef", peek(b, 4));
}

TEST(MsgBuf, ResetUninitAndReinit) {
  msgBuf b;
  ASSERT_TRUE(b.init(100));
  ASSERT_TRUE(b.push_buf("abc", 3));
  // Unlike uninit below, reset keeps the capacity: all 100 bytes are free again and pushes go on
  // working.
  b.reset();
  EXPECT_EQ(0, b.get_buf_len());
  EXPECT_EQ(100, b.get_free_size());
  ASSERT_TRUE(b.push_buf("abc", 3));
  ASSERT_TRUE(b.init(2000));  // replaces the arrays and empties the ring
  EXPECT_EQ(0, b.get_buf_len());
  EXPECT_EQ(2048, b.get_array_size());
  b.uninit();
  EXPECT_EQ(0, b.get_buf_size());
  EXPECT_EQ(0, b.get_array_size());
  EXPECT_FALSE(b.push_buf("a", 1));
  char* p = nullptr;
  EXPECT_FALSE(b.pop_buf_test(p, 1));
}

TEST(MsgBuf, RandomWalkMatchesAFifo) {
  // A fixed seed gives the same walk on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // A lazy ring grows its storage as it fills and sheds it when empty; its
  // bytes must come out the same as an eager one's.
  for (bool lazy : {false, true}) {
  for (int capacity : {1, 7, 64, 1000, 5000}) {
    SCOPED_TRACE(std::string(lazy ? "lazy " : "eager ") + std::to_string(capacity));
    msgBuf b;
    ASSERT_TRUE(lazy ? b.init_lazy(capacity) : b.init(capacity));
    // Nothing is allocated for a lazy ring until bytes are stored.
    if (lazy) {
      EXPECT_EQ(0, b.held_bytes());
    }
    std::deque<char> model;
    char next = 0;
    std::string scratch(2 * capacity + 2, '\0');
    for (int step = 0; step < 20000; ++step) {
      // Lengths run from 0 to capacity + 1, so both the empty request and one that can never fit
      // come up.
      const int len = static_cast<int>(rng() % (capacity + 2));
      switch (rng() % 3) {
        case 0: {
          // The bytes count upwards across pushes, so a lost, repeated or swapped byte differs
          // from the model.
          for (int i = 0; i < len; ++i) scratch[i] = next++;
          const bool fits = len <= capacity - static_cast<int>(model.size());
          ASSERT_EQ(fits, b.push_buf(scratch.data(), len));
          if (fits) model.insert(model.end(), scratch.begin(), scratch.begin() + len);
          break;
        }
        case 1: {
          char* p = nullptr;
          // Peek and pop refuse length 0, while the push above accepts it even on a full ring.
          const bool ok = len > 0 && len <= static_cast<int>(model.size());
          ASSERT_EQ(ok, b.pop_buf_test(p, len));
          if (ok) {
            ASSERT_TRUE(std::equal(model.begin(), model.begin() + len, p));
          }
          break;
        }
        default: {
          const bool ok = len > 0 && len <= static_cast<int>(model.size());
          ASSERT_EQ(ok, b.pop_buf(&scratch[0], len));
          if (ok) {
            ASSERT_TRUE(std::equal(model.begin(), model.begin() + len, scratch.begin()));
            model.erase(model.begin(), model.begin() + len);
          }
          // Shedding about half the time when empty makes the walk cover both reused and freshly
          // grown storage.
          if (lazy && model.empty() && rng() % 2 == 0) {
            b.shed();
            ASSERT_EQ(0, b.held_bytes());
          }
        }
      }
      ASSERT_EQ(static_cast<int>(model.size()), b.get_buf_len());
      ASSERT_EQ(capacity - static_cast<int>(model.size()), b.get_free_size());
    }
  }
  }
}

TEST(MsgBuf, LazyRingHoldsWhatItStoresAndTakesANewCapacityInPlace) {
  msgBuf b;
  ASSERT_TRUE(b.init_lazy(81920));
  EXPECT_EQ(81920, b.get_free_size());
  EXPECT_EQ(82944, b.get_array_size());
  const std::string heartbeat(120, 'h');
  ASSERT_TRUE(b.push_buf(heartbeat.data(), 120));
  EXPECT_GT(b.held_bytes(), 0);
  EXPECT_LE(b.held_bytes(), 4096);  // not the capacity
  b.shed();                         // not empty: keeps its bytes
  EXPECT_EQ(heartbeat.substr(0, 5), peek(b, 5));
  // Raised with bytes stored (across the storage's end after these pops
  // and pushes): nothing moves, every byte comes out in order.
  char out[200];
  // Leaves 20 of the 120 heartbeat bytes; with the 1900 pushed next, 1920 are stored.
  ASSERT_TRUE(b.pop_buf(out, 100));
  ASSERT_TRUE(b.push_buf(std::string(1900, 'x').data(), 1900));
  EXPECT_FALSE(b.set_capacity(1919));  // below the 1,920 stored
  ASSERT_TRUE(b.set_capacity(300000));
  EXPECT_EQ(300000 - 1920, b.get_free_size());
  EXPECT_EQ(std::string(20, 'h') + std::string(1900, 'x'), peek(b, 1920));
  ASSERT_TRUE(b.pop_buf(out, 20));
  // The bytes were already checked by the peek, so they go into a temporary, which lives until the
  // whole statement is done.
  ASSERT_TRUE(b.pop_buf(&std::string(1900, '\0')[0], 1900));
  b.shed();
  EXPECT_EQ(0, b.held_bytes());
  // Shedding gives up the storage but not the capacity set before.
  EXPECT_EQ(300000, b.get_free_size());
  msgBuf eager;
  ASSERT_TRUE(eager.init(100));
  EXPECT_FALSE(eager.set_capacity(200));  // an eager ring's positions wrap at its capacity
}

}  // namespace
