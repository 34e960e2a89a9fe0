/* Where the library's own messages go.
 *
 * The store, the object model and the dictionary print a few kinds of
 * text of their own: the storage report and its details, recoverable-fault
 * warnings, the decoder's remarks about a record, the "LIB ..." diagnostics
 * of the store and the failures of the system calls under it. Each message
 * is one complete text (usually one line ending in "\n") handed to the
 * message function with its kind and the standard stream it belongs on.
 *
 * The default message function prints the text on that stream (standard
 * output for stream 1, standard error for stream 2), flushing standard
 * error, exactly where and as the library always printed. A program that
 * wants the messages elsewhere (a log, a report, a Python callback) sets
 * its own function; it never needs to redirect a descriptor.
 *
 * The function is process-wide: it is called from whichever thread made
 * the library call that prints. It must not call back into the store.
 */
#ifndef DSET_MESSAGE_H
#define DSET_MESSAGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of message; never renumbered. */
enum DSET_MESSAGE_KIND {
  DSET_MSG_REPORT = 1,     /* a line of the storage report */
  DSET_MSG_DETAIL = 2,     /* a detail line of the storage report */
  DSET_MSG_WARNING = 3,    /* "Warning: error at line ..." and like recoverable faults */
  DSET_MSG_DECODE = 4,     /* the decoder's remarks about a record it reads */
  DSET_MSG_DIAGNOSTIC = 5, /* "LIB ..." store diagnostics, failed system calls */
  DSET_MSG_FATAL = 6       /* the last words before the library ends the process */
};

/* Receives one message: kind is a DSET_MESSAGE_KIND, stream 1 (standard
 * output) or 2 (standard error) where the default prints it, text the
 * whole message with its line end. text is valid only during the call. */
typedef void (*DSET_MESSAGE_FN)(void *context, int kind, int stream, const char *text);

/* Sets the message function and its context; a null fn restores the
 * default. Returns nothing; dset_get_message_function gives the one in use
 * (to put it back afterwards). */
void dset_set_message_function(DSET_MESSAGE_FN fn, void *context);
void dset_get_message_function(DSET_MESSAGE_FN *fn, void **context);

/* The default: prints text on stream (1 standard output, 2 standard error,
 * flushed). context is ignored. */
void dset_default_message(void *context, int kind, int stream, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* DSET_MESSAGE_H */
