// Queue: two hidden links in front of every payload.
#include <dset/queue.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "util/message.h"
namespace {

// The hidden header. Its alignment makes the payload that follows it
// suitable for any fundamental type: FIELDs keep doubles and pointers there.
struct alignas(std::max_align_t) QLinks {
  QLinks *q_next;  // header of the next element in the ring
  QLinks *q_prev;  // header of the previous element in the ring
};
static_assert(sizeof(QLinks) % alignof(std::max_align_t) == 0);

inline QLinks *LinksOf(const void *payload) {
  return reinterpret_cast<QLinks *>(const_cast<char *>(static_cast<const char *>(payload)) -
                                    sizeof(QLinks));
}
inline void *PayloadOf(QLinks *links) { return reinterpret_cast<char *>(links) + sizeof(QLinks); }

void *AllocLone(int length) {
  if (length < 0) {
    errno = ENOMEM;  // no block can have a negative payload
    return nullptr;
  }
  auto *links = static_cast<QLinks *>(std::malloc(sizeof(QLinks) + static_cast<size_t>(length)));
  if (links == nullptr) return nullptr;
  links->q_next = links;
  links->q_prev = links;
  return PayloadOf(links);
}

}  // namespace

extern "C" {

void *Q_Alloc(int length) {
  void *element = AllocLone(length);
  if (element == nullptr) {
    dset::util::MessageErrno(DSET_MSG_FATAL, "Q_Alloc");
    std::abort();
  }
  return element;
}

void *Q_Alloc_no_abort(int length) { return AllocLone(length); }

void *Q_Create(void) { return Q_Alloc(0); }

void *Q_Create_no_abort(void) { return Q_Alloc_no_abort(0); }

void *Q_Realloc(void *element, int length) {
  QLinks *old_links = LinksOf(element);
  const bool lone = old_links->q_next == old_links;
  void *block = nullptr;
  if (length < 0)
    errno = ENOMEM;
  else
    block = std::realloc(old_links, sizeof(QLinks) + static_cast<size_t>(length));
  if (block == nullptr) {
    dset::util::MessageErrno(DSET_MSG_FATAL, "Q_Realloc");
    std::abort();
  }
  auto *links = static_cast<QLinks *>(block);
  if (links != old_links) {
    if (lone) {
      // A lone element's links still name its old address.
      links->q_next = links;
      links->q_prev = links;
    } else {
      links->q_prev->q_next = links;
      links->q_next->q_prev = links;
    }
  }
  return PayloadOf(links);
}

void Q_Free(void *element) { std::free(LinksOf(element)); }

void *Q_Insert(void *a, void *b) {
  QLinks *A = LinksOf(a);
  QLinks *B = LinksOf(b);
  B->q_prev->q_next = A;
  QLinks *P = A->q_prev;
  P->q_next = B;
  A->q_prev = B->q_prev;
  B->q_prev = P;
  return b;
}

void *Q_Key_Insert(void *head, void *element, int (*compare)(void *, void *)) {
  QLinks *H = LinksOf(head);
  QLinks *r = H->q_next;
  while (r != H && compare(PayloadOf(r), element) < 0) r = r->q_next;
  Q_Insert(PayloadOf(r), element);
  return element;
}

void *Q_Remove(void *element) {
  QLinks *E = LinksOf(element);
  E->q_prev->q_next = E->q_next;
  E->q_next->q_prev = E->q_prev;
  E->q_next = E;
  E->q_prev = E;
  return element;
}

void *Q_Split(void *first, void *last) {
  QLinks *F = LinksOf(first);
  QLinks *L = LinksOf(last);
  F->q_prev->q_next = L->q_next;
  L->q_next->q_prev = F->q_prev;
  F->q_prev = L;
  L->q_next = F;
  return first;
}

void *Q_Next(const void *element) { return PayloadOf(LinksOf(element)->q_next); }

void *Q_Prev(const void *element) { return PayloadOf(LinksOf(element)->q_prev); }

}  // extern "C"
