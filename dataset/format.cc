// The block records of the file format: their XDR codecs, the readers that
// decode them from the file, the cached index chain and its checksum, and
// the dataset's identity texts.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "dataset/dataset_int.h"

namespace fmt = dset::format;

namespace {

// Read buffers of the three readers, allocated on first use and kept.
char *m_hdr_buffer = nullptr;
char *m_iblock_buffer = nullptr;
char *m_freehdr_buffer = nullptr;

// The header copy whose texts read_dataset_identity hands out.
DSETHDR dataset_hdr;

bool_t Word(XDR *xdrs, int32_t *value) { return xdr_int32_t(xdrs, value); }

// Reads `size` bytes at `offset` through ds_read into the reader's buffer
// and decodes them with `codec`.
template <typename T>
int ReadRecord(char *&buffer, int fd, int32_t offset, int32_t size, bool_t (*codec)(XDR *, T *),
               T *record) {
  if (buffer == nullptr) buffer = static_cast<char *>(malloc(size));
  if (buffer == nullptr) return -1;
  if (ds_read(fd, offset, buffer, size) != 0) return -1;
  XDR xdrs;
  xdrmem_create(&xdrs, buffer, size, XDR_DECODE);
  const bool_t ok = codec(&xdrs, record);
  XDR_DESTROY(&xdrs);
  return ok ? 0 : -1;
}

}  // namespace

bool_t xdr_FREE_CACHE(XDR *xdrs, FREE_CACHE *entry) {
  return Word(xdrs, &entry->offset) && Word(xdrs, &entry->size);
}

bool_t xdr_DSETHDR(XDR *xdrs, DSETHDR *header) {
  return Word(xdrs, &header->magic) && Word(xdrs, &header->version) &&
         xdr_u_int32_t(xdrs, &header->generation) && Word(xdrs, &header->free_p) &&
         Word(xdrs, &header->index_p) && Word(xdrs, &header->nrecords) &&
         xdr_vector(xdrs, reinterpret_cast<char *>(header->cache), fmt::kFreeCacheEntries,
                    sizeof(FREE_CACHE), reinterpret_cast<xdrproc_t>(xdr_FREE_CACHE)) &&
         xdr_opaque(xdrs, header->identity, fmt::kTextSize) &&
         xdr_opaque(xdrs, header->comment, fmt::kTextSize) &&
         xdr_vector(xdrs, reinterpret_cast<char *>(header->spare), fmt::kSpareWords,
                    sizeof(int32_t), reinterpret_cast<xdrproc_t>(xdr_int32_t));
}

bool_t xdr_FREEHDR(XDR *xdrs, FREEHDR *freehdr) {
  return Word(xdrs, &freehdr->forw_p) && Word(xdrs, &freehdr->back_p) && Word(xdrs, &freehdr->size);
}

bool_t xdr_IENTRY(XDR *xdrs, IENTRY *entry) {
  return Word(xdrs, &entry->vital) && xdr_opaque(xdrs, entry->name, fmt::kNameSize) &&
         Word(xdrs, &entry->oldest) && Word(xdrs, &entry->newest);
}

bool_t xdr_IBLOCK(XDR *xdrs, IBLOCK *block) {
  return Word(xdrs, &block->next) &&
         xdr_vector(xdrs, reinterpret_cast<char *>(block->entries), fmt::kEntriesPerBlock,
                    sizeof(IENTRY), reinterpret_cast<xdrproc_t>(xdr_IENTRY));
}

int read_dsethdr(int fd, DSETHDR *header) {
  // Every read of the store starts with the header, so it is decoded
  // straight from its bytes rather than through an XDR stream: its fields
  // are big-endian words and texts whose lengths are multiples of 4, which
  // is all xdr_DSETHDR makes of them.
  if (m_hdr_buffer == nullptr) m_hdr_buffer = static_cast<char *>(malloc(DSETHDR_ALLOC));
  if (m_hdr_buffer == nullptr) return -1;
  if (ds_read(fd, 0, m_hdr_buffer, DSETHDR_ALLOC) != 0) return -1;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(m_hdr_buffer);
  const auto word = [bytes](int offset) {
    return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 |
           uint32_t{bytes[offset + 2]} << 8 | uint32_t{bytes[offset + 3]};
  };
  header->magic = static_cast<int32_t>(word(fmt::kMagicOffset));
  header->version = static_cast<int32_t>(word(fmt::kVersionOffset));
  header->generation = word(fmt::kGenerationOffset);
  header->free_p = static_cast<int32_t>(word(fmt::kFreePOffset));
  header->index_p = static_cast<int32_t>(word(fmt::kIndexPOffset));
  header->nrecords = static_cast<int32_t>(word(fmt::kNrecordsOffset));
  for (int i = 0; i < fmt::kFreeCacheEntries; ++i) {
    header->cache[i].offset = static_cast<int32_t>(word(fmt::CacheEntryOffset(i)));
    header->cache[i].size = static_cast<int32_t>(word(fmt::CacheEntryOffset(i) + fmt::kWord));
  }
  memcpy(header->identity, bytes + fmt::kIdentityOffset, fmt::kTextSize);
  memcpy(header->comment, bytes + fmt::kCommentOffset, fmt::kTextSize);
  for (int i = 0; i < fmt::kSpareWords; ++i)
    header->spare[i] = static_cast<int32_t>(word(fmt::kSpareOffset + fmt::kWord * i));
  return 0;
}

int read_index_block(int fd, int32_t offset, IBLOCK *block) {
  return ReadRecord(m_iblock_buffer, fd, offset, IBLOCK_ALLOC, xdr_IBLOCK, block);
}

int read_freehdr(int fd, int32_t offset, FREEHDR *freehdr) {
  return ReadRecord(m_freehdr_buffer, fd, offset, FREEHDR_ALLOC, xdr_FREEHDR, freehdr);
}

int32_t ib_checksum(const IBLOCK *block) {
  uint32_t sum = static_cast<uint32_t>(block->next);
  for (const IENTRY &e : block->entries) {
    uint32_t name[fmt::kNameSize / 4];
    memcpy(name, e.name, sizeof name);
    sum ^= static_cast<uint32_t>(e.vital);
    for (uint32_t w : name) sum ^= w;
    sum ^= static_cast<uint32_t>(e.oldest) ^ static_cast<uint32_t>(e.newest);
  }
  return static_cast<int32_t>(sum);
}

void verify_indexblk(const DATASET *dataset, const INDEX_PAGE *page) {
  if (ib_checksum(&page->block) == page->checksum) return;
  fprintf(stderr, "LIB verify_indexblk(): Index block checksum mismatch on file %s\n",
          dataset->name);
  abort();
}

int refresh_index(DATASET *dataset, const DSETHDR *header) {
  return refresh_index_pages(dataset, header, nullptr);
}

int refresh_index_pages(DATASET *dataset, const DSETHDR *header, int *current) {
  // Pages of the chain, counted from the first, known to hold the file's
  // blocks now; readers of a damaged chain may use these and no others.
  int fresh = 0;
  if (current != nullptr) *current = 0;
  if (static_cast<int32_t>(header->generation) <= dataset->generation) {
    if (current != nullptr)
      for (const INDEX_PAGE *p = dataset->index_chain; p != nullptr; p = p->next) ++*current;
    return 0;
  }
  // Every change to the index raises the header's generation, so a chain
  // read in full at the generation the header still shows is the file's
  // index: a reader walks the chain again only after someone has written.
  if (dataset->chain_pages > 0 && header->generation == dataset->chain_generation) {
    if (current != nullptr) *current = dataset->chain_pages;
    return 0;
  }
  // Until this walk completes, the chain is not known to be whole.
  dataset->chain_pages = 0;

  // A damaged chain must end the walk: blocks lie wholly inside the file,
  // no block is visited twice, and there are no more blocks than the file
  // could hold.
  struct stat st;
  if (fstat(dataset->fd, &st) != 0) return -1;
  const int64_t file_size = st.st_size;
  const int64_t max_blocks = file_size / IBLOCK_ALLOC;
  std::unordered_set<int32_t> visited;

  if (dataset->index_chain == nullptr) {
    dataset->index_chain = static_cast<INDEX_PAGE *>(calloc(1, sizeof(INDEX_PAGE)));
    if (dataset->index_chain == nullptr) return -1;
  }
  // Checked before a page is made for it.
  auto damaged = [&](int32_t offset) {
    return offset < 0 || offset + int64_t{IBLOCK_ALLOC} > file_size ||
           static_cast<int64_t>(visited.size()) >= max_blocks || !visited.insert(offset).second;
  };
  int32_t offset = header->index_p;
  if (offset != 0 && damaged(offset)) return ds_corrupt();
  for (INDEX_PAGE *page = dataset->index_chain; offset != 0; page = page->next) {
    // Decode aside so that a failed read leaves the page as it was, its
    // offset, block and checksum still agreeing.
    IBLOCK block;
    if (read_index_block(dataset->fd, offset, &block) != 0) return -1;
    page->offset = offset;
    page->block = block;
    page->checksum = ib_checksum(&page->block);
    if (current != nullptr) *current = ++fresh;
    offset = block.next;
    if (offset == 0) {
      dataset->chain_generation = header->generation;
      dataset->chain_pages = fresh;
      break;
    }
    if (damaged(offset)) return ds_corrupt();
    if (page->next == nullptr) {
      page->next = static_cast<INDEX_PAGE *>(calloc(1, sizeof(INDEX_PAGE)));
      if (page->next == nullptr) return -1;
    }
  }
  return 0;
}

int read_dataset_identity(DATASET *dataset, char **identity, char **comment) {
  HeaderLockGuard lock(dataset);
  (void)read_dsethdr(dataset->fd, &dataset_hdr);
  // A damaged header may hold texts without their terminating NUL.
  dataset_hdr.identity[fmt::kTextSize - 1] = '\0';
  dataset_hdr.comment[fmt::kTextSize - 1] = '\0';
  if (identity != nullptr) *identity = dataset_hdr.identity;
  if (comment != nullptr) *comment = dataset_hdr.comment;
  return 0;
}
