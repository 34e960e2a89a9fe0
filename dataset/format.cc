// The block records of the file format: their XDR codecs, the readers that
// decode them from the file, and the dataset's identity texts.
#include <cstdlib>
#include <cstring>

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
  const auto word = [bytes](int offset) { return fmt::DecodeWord(bytes + offset); };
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

int ReadWordAt(int fd, int32_t offset, uint32_t *value) {
  unsigned char bytes[fmt::kWord];
  if (ds_read(fd, offset, bytes, sizeof bytes) != 0) return -1;
  *value = fmt::DecodeWord(bytes);
  return 0;
}

int read_index_block(int fd, int32_t offset, IBLOCK *block) {
  return ReadRecord(m_iblock_buffer, fd, offset, IBLOCK_ALLOC, xdr_IBLOCK, block);
}

int read_freehdr(int fd, int32_t offset, FREEHDR *freehdr) {
  return ReadRecord(m_freehdr_buffer, fd, offset, FREEHDR_ALLOC, xdr_FREEHDR, freehdr);
}

int read_dataset_identity(DATASET *dataset, char **identity, char **comment) {
  HeaderLockGuard lock(dataset);
  const bool held = lock.held();
  if (held) (void)read_dsethdr(dataset->fd, &dataset_hdr);
  // A damaged header may hold texts without their terminating NUL.
  dataset_hdr.identity[fmt::kTextSize - 1] = '\0';
  dataset_hdr.comment[fmt::kTextSize - 1] = '\0';
  if (identity != nullptr) *identity = dataset_hdr.identity;
  if (comment != nullptr) *comment = dataset_hdr.comment;
  return held ? 0 : -1;
}
