/*
 * Tests a buffered reader over a file descriptor. CreateStream binds a descriptor and a block
 * size, Read fills a whole span from successive blocks or fails, and Unread reports the bytes
 * still left. The fixture writes a file whose byte i holds i into a per-test folder, so the
 * expected contents of any read follow from its offset, and TearDown closes the last descriptor
 * Open made.
 */
#include "Velkorn/Util/buff_reader/buf_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <numeric>
#include <string>

#include "testing/test_dir.h"

namespace korvald::buff_reader {
namespace {

using Bytes = std::vector<uint8_t>;

class BufReaderTest : public ::testing::Test {
 protected:
  // A file of n bytes 0, 1, 2, ... opened for reading.
  int Open(size_t n) {
    Bytes b(n);
    // iota over uint8_t wraps after 255, so the byte-equals-offset rule holds only for files up to
    // 256 bytes, which all files here are.
    std::iota(b.begin(), b.end(), uint8_t{0});
    std::string name = "f";
    name += std::to_string(n);
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), n);
    // Only the latest descriptor is kept in fd_, so a test that opens a second file must close the
    // first itself, as the empty-file test does.
    fd_ = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  testing::TestDir dir_{"bufreader"};
  int fd_ = -1;
};

TEST_F(BufReaderTest, SmallFileUsesItsSizeAsBlock) {
  BufReaderT r;
  ASSERT_TRUE(r.CreateStream(Open(10), kRestoreBlockSize));
  // The requested block is larger than the 10-byte file, and the reader reports the file's size as
  // its block size.
  EXPECT_EQ(r.BlockSize(), 10);
  Bytes a(4), b(4), c(4);
  ASSERT_TRUE(r.Read(a));
  ASSERT_TRUE(r.Read(b));
  EXPECT_EQ(a, (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(b, (Bytes{4, 5, 6, 7}));
  // After 8 of the 10 bytes are read, 2 remain, so the 4-byte read below fails with end of file
  // instead of returning a short read.
  EXPECT_EQ(r.Unread(), 2);
  auto st = r.Read(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsEof(st.error()));
}

TEST_F(BufReaderTest, ReadsAcrossBlocks) {
  BufReaderT r;
  ASSERT_TRUE(r.CreateStream(Open(40), 8));
  Bytes skip(5), across(10), many(20);
  ASSERT_TRUE(r.Read(skip));
  ASSERT_TRUE(r.Read(across));  // the 3 bytes left in block 0, then 7 of block 1
  EXPECT_EQ(across, (Bytes{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  // This reads offsets 15 through 34 and leaves 35 through 39, which is why Unread is 5.
  ASSERT_TRUE(r.Read(many));  // spans three blocks
  EXPECT_EQ(many.front(), 15);
  EXPECT_EQ(many.back(), 34);
  EXPECT_EQ(r.Unread(), 5);
  Bytes rest(5);
  ASSERT_TRUE(r.Read(rest));
  EXPECT_EQ(rest.back(), 39);
  EXPECT_EQ(r.Unread(), 0);
  Bytes one(1);
  auto st = r.Read(one);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsEof(st.error()));
}

TEST_F(BufReaderTest, EmptyFileAndDegenerateBlockSize) {
  BufReaderT empty;
  ASSERT_TRUE(empty.CreateStream(Open(0), kRestoreBlockSize));
  Bytes one(1);
  auto st = empty.Read(one);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsEof(st.error()));
  // An empty span succeeds even at end of file.
  ASSERT_TRUE(empty.Read(std::span<uint8_t>()));

  ::close(fd_);
  BufReaderT zero;  // a block size of 0 once read nothing, forever
  ASSERT_TRUE(zero.CreateStream(Open(3), 0));
  Bytes all(3);
  ASSERT_TRUE(zero.Read(all));
  EXPECT_EQ(all, (Bytes{0, 1, 2}));
  // All 3 bytes are consumed, so a further one-byte read fails.
  EXPECT_FALSE(zero.Read(one));
}

TEST_F(BufReaderTest, BadDescriptor) {
  BufReaderT r;
  // A descriptor of -1 is refused when the stream is created, with an Io error.
  auto st = r.CreateStream(-1, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), cust_error::Error::Kind::kIo);
}

}  // namespace
}  // namespace korvald::buff_reader
