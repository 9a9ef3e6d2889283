// The page outbox over a disk that refuses writes: the file keeps whole pages only, and the pages not
// written wait in memory and go out in order once there is room.
#include <gtest/gtest.h>

#include <vector>

#include "codec/ogg_opus/page_outbox.hpp"
#include "tests/codec/ogg_opus/full_disk_sink.hpp"

namespace mivo::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Disk;
using testing::FullDiskSink;

TEST(PageOutbox, PagesGatherThenGoOutTogether) {
    Disk disk;
    PageOutbox out(std::make_unique<FullDiskSink>(disk), 16);
    ASSERT_TRUE(out.put(Bytes(10, 1), 1));
    EXPECT_TRUE(disk.bytes.empty());
    ASSERT_TRUE(out.put(Bytes(10, 2), 2));  // 20 bytes gathered: both go out
    EXPECT_EQ(disk.bytes.size(), 20u);
    EXPECT_EQ(out.granule_on_disk(), 2u);
    ASSERT_TRUE(out.put(Bytes(40, 3), 3));  // as large as the batch: out at once
    EXPECT_EQ(disk.bytes.size(), 60u);
    EXPECT_EQ(out.waiting_bytes(), 0u);
}

TEST(PageOutbox, ARefusedPageLeavesNothingOfItOnTheDiskAndWaits) {
    Disk disk;
    disk.room = 25;
    PageOutbox out(std::make_unique<FullDiskSink>(disk), 16);
    ASSERT_TRUE(out.put(Bytes(10, 1), 10));
    auto refused = out.put(Bytes(10, 2), 20);  // the disk takes 10 + 10, then half of nothing more
    ASSERT_TRUE(refused);
    refused = out.put(Bytes(20, 3), 40);  // 5 bytes fit of 20: cut back, the page waits
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No space left on device");
    EXPECT_EQ(disk.bytes, (Bytes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(out.bytes_on_disk(), 20u);
    EXPECT_EQ(out.granule_on_disk(), 20u);
    EXPECT_EQ(out.granule_taken(), 40u);
    EXPECT_EQ(out.waiting_pages(), 1u);

    // Pages that fit go out whole, the next one waits; then room for all of it.
    ASSERT_FALSE(out.put(Bytes(3, 4), 43));
    disk.room += 3;  // 8 bytes of room in all still do not hold the waiting 20-byte page
    ASSERT_FALSE(out.flush());
    EXPECT_EQ(out.bytes_on_disk(), 20u) << "nothing is kept of a page that did not fit whole";
    disk.room = SIZE_MAX;
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(disk.bytes.size(), 43u);
    EXPECT_EQ(Bytes(disk.bytes.begin() + 20, disk.bytes.begin() + 40), Bytes(20, 3));
    EXPECT_EQ(Bytes(disk.bytes.begin() + 40, disk.bytes.end()), Bytes(3, 4));
    EXPECT_EQ(out.granule_on_disk(), 43u);
}

TEST(PageOutbox, WholePagesThatFitStayOnTheDisk) {
    Disk disk;
    disk.room = 25;
    PageOutbox out(std::make_unique<FullDiskSink>(disk), 64);
    for (std::uint8_t k = 1; k <= 3; ++k) ASSERT_TRUE(out.put(Bytes(10, k), k));
    ASSERT_FALSE(out.flush());
    EXPECT_EQ(out.bytes_on_disk(), 20u) << "the two pages that fitted stay, the third is cut back";
    EXPECT_EQ(disk.bytes.size(), 20u);
    EXPECT_EQ(out.waiting_pages(), 1u);
    EXPECT_EQ(out.granule_on_disk(), 2u);
}

}  // namespace
}  // namespace mivo::codec
