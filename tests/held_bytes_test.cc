#include "held_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "memory_io.h"

namespace detag {
namespace {

// A document of several held blocks: tags, words, CR LF lines and lone
// CRs, so that the blocks' and the reader's boundaries fall anywhere.
std::string Document(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  const char* pieces[] = {"<P>", "</p>", "word ", "\r\n", "\r", "  ", "<a href=\"x\">link</a>", "<BR>", "text"};
  std::string doc;
  while (doc.size() < size) doc += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
  return doc;
}

// A held member is lent to the reader from its blocks in memory and read
// from its temporary file past them; whichever way its bytes come, and
// wherever the switch falls, it converts as the same bytes in one piece.
TEST(HeldBytes, ConvertsAsTheSameBytesFromMemoryFromItsFileAndAcrossBoth) {
  const std::size_t block = kHeldBlock;
  std::string doc = Document(3 * block + 777, 7);
  std::string ended = doc;
  ended.insert(block + 5, 1, '\x1A');  // the rest, in memory and in the file, is never read
  for (const std::string* input : {&doc, &ended}) {
    const MemoryOutput want = convert_in_memory(*input, ConvertOptions{});
    // Reads of the reader's block size, and smaller, so that one block
    // held is lent in several pieces.
    for (std::size_t reads : {kDefaultBlock, std::size_t{1000}, std::size_t{33}}) {
      ConvertOptions options;
      options.block = reads;
      for (std::size_t in_memory : {std::size_t{0}, block / 2, block + 1, 2 * block, 8 * block}) {
        HeldBytes held(in_memory);
        // In uneven pieces, as an archive's reader hands them over.
        for (std::size_t at = 0; at < input->size(); at += 1000 + at % 3001)
          ASSERT_TRUE(held.write(input->data() + at, std::min<std::size_t>(1000 + at % 3001, input->size() - at)));
        ASSERT_FALSE(held.failed());
        const std::unique_ptr<ByteSource> source = held.source();
        StringSink text, tags;
        const ConvertStatus status = convert(*source, &text, &tags, options);
        const std::string how = "reads of " + std::to_string(reads) + ", in memory " + std::to_string(in_memory) +
                                (input == &ended ? ", ended by 1Ah" : "");
        EXPECT_TRUE(status.ok()) << how;
        EXPECT_EQ(text.out, want.text) << how;
        EXPECT_EQ(tags.out, want.tags) << how;
      }
    }
  }
}

}  // namespace
}  // namespace detag
