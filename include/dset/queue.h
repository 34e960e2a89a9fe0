/* Queue: an intrusive, circular, doubly linked list.
 *
 * Conventions:
 *  - Every element is one heap block: two hidden links followed by the
 *    payload. Callers only ever see payload addresses; every argument and
 *    result below is a payload address.
 *  - A list is a head element with an empty payload (a sentinel) that sits in
 *    the ring with the elements. An empty list is a lone head.
 *  - The Queue owns nothing: whoever allocates an element unlinks it with
 *    Q_Remove (if linked) and frees it with Q_Free. Freeing a head does not
 *    free its elements.
 *  - Payloads are aligned for any fundamental type (doubles, pointers).
 *  - No operation checks its arguments.
 */
#ifndef DSET_QUEUE_H
#define DSET_QUEUE_H

#ifdef __cplusplus
extern "C" {
#endif

/* New lone element with a payload of `length` bytes (not initialised).
 * On exhausted memory prints perror("Q_Alloc") and aborts. */
void *Q_Alloc(int length);
/* As Q_Alloc, but returns null on exhausted memory and prints nothing. */
void *Q_Alloc_no_abort(int length);
/* New empty queue (a lone head); Q_Alloc(0). Aborts like Q_Alloc. */
void *Q_Create(void);
/* New empty queue or null; Q_Alloc_no_abort(0). */
void *Q_Create_no_abort(void);
/* Resizes the element's payload to `length` bytes, keeping the leading bytes,
 * and re-points its neighbours (or itself, when lone) at the new address.
 * Returns the element's possibly new address. On exhausted memory prints
 * perror("Q_Realloc") and aborts. */
void *Q_Realloc(void *element, int length);
/* Releases the element's block. Does not unlink it. */
void Q_Free(void *element);
/* Joins the ring of a and the ring of b; with b lone, inserts b immediately
 * before a (so Q_Insert(head, e) appends e). Splits the ring when a and b
 * are already in the same ring. Returns b. */
void *Q_Insert(void *a, void *b);
/* Inserts `element` before the first element r of the queue for which
 * compare(r, element) is not negative (at the tail when there is none).
 * Returns `element`. */
void *Q_Key_Insert(void *head, void *element, int (*compare)(void *existing, void *element));
/* Unlinks the element and leaves it lone. Returns it. */
void *Q_Remove(void *element);
/* Cuts the forward run first..last out of its ring into a ring of its own.
 * Returns first. */
void *Q_Split(void *first, void *last);

/* Neighbours of an element (or of a head): the payload of the next and of
 * the previous element in the ring. */
void *Q_Next(const void *element);
void *Q_Prev(const void *element);

#ifdef __cplusplus
}
#endif

#endif /* DSET_QUEUE_H */
