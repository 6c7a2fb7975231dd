// The blocks a streamed HTTP/2 body waits in: pieces gathered into blocks, handed over in order,
// dropped (and counted) when an exchange lets go.
#include "upstream/block_queue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlr::upstream {
namespace {

std::string piece(std::size_t n, char c) {
  return std::string(n, c);
}

TEST(BlockQueue, PiecesAreGatheredIntoBlocksAndComeOutInOrder) {
  BlockQueue q(std::make_shared<BlockPool>());
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.take());

  // 16 KiB pieces, as DATA frames arrive: eight fill a block, the ninth starts the next.
  std::string sent;
  for (int i = 0; i < 9; ++i) {
    const std::string p = piece(16 * 1024, static_cast<char>('a' + i));
    q.append(p);
    sent += p;
  }
  EXPECT_EQ(q.queued(), sent.size());
  std::optional<http::ByteSlice> first = q.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, kStreamBlock);
  std::optional<http::ByteSlice> second = q.take();
  ASSERT_TRUE(second) << "a block still filling is handed over too";
  EXPECT_EQ(std::string(first->view()) + std::string(second->view()), sent);
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_TRUE(q.empty());

  // A piece larger than a block gets a block of its own; an empty one adds nothing.
  q.append("x");
  q.append("");
  q.append(piece(kStreamBlock + 5, 'y'));
  std::optional<http::ByteSlice> small = q.take();
  std::optional<http::ByteSlice> large = q.take();
  ASSERT_TRUE(small && large);
  EXPECT_EQ(small->view(), "x");
  EXPECT_EQ(large->view(), piece(kStreamBlock + 5, 'y'));
  EXPECT_FALSE(q.take());
}

TEST(BlockQueue, ClearingDropsEveryBlockAndSaysHowManyBytes) {
  BlockQueue q(std::make_shared<BlockPool>());
  q.append(piece(100, 'a'));
  q.append(piece(kStreamBlock, 'b'));
  EXPECT_EQ(q.clear(), 100 + kStreamBlock);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_EQ(q.clear(), 0u);
}

TEST(BlockQueue, ReleasedBlocksAreReused) {
  auto pool = std::make_shared<BlockPool>();
  const void* first = nullptr;
  {
    std::shared_ptr<std::string> block = pool->take();
    block->append("used");
    first = block.get();
  }  // back to the pool, emptied
  std::shared_ptr<std::string> again = pool->take();
  EXPECT_EQ(again.get(), first);
  EXPECT_TRUE(again->empty());
  EXPECT_GE(again->capacity(), kStreamBlock);
}

}  // namespace
}  // namespace qlr::upstream
