/* The storage map: what every byte of a dataset file is, as data.
 *
 * A map is one consistent look at a file, taken under the header lock: the
 * header's words, every region the store knows of in offset order (the
 * header, the free list's members, the index blocks of the chain, each
 * version of each record, the end of the file) with the lost space or the
 * overlap after each, the index rows with the offsets and lengths of their
 * versions, the free list and the cache, the index chain as far as it
 * could be read, the findings that make the file inconsistent, the state
 * of the journal beside the file and, on request, the records that nothing
 * refers to (found by carving: a length word followed by an OBJECT whose
 * encoding is exactly that long).
 *
 * Conventions:
 *  - The map is the caller's from the call that makes it to
 *    dataset_free_storage_map; every array in it belongs to the map.
 *  - Making a map only reads the file and never prints. verify_dataset
 *    prints its report from one.
 *  - Its size follows the file's real content: a record count the index
 *    cannot back, or a file extended with a hole, adds nothing but counts.
 *  - Offsets and sizes are 64-bit so that a damaged length word, taken
 *    unsigned, shows as the region past the end of the file it claims.
 *  - Failure: null with dataset_errno (ENOMEM, or what opening gave).
 */
#ifndef DSET_STORAGE_MAP_H
#define DSET_STORAGE_MAP_H

#include <dset/dataset.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a region is; never renumbered. */
enum DSET_REGION_KIND {
  DSET_REGION_HEADER = 0,      /* the dataset header, 1024 bytes at 0 */
  DSET_REGION_FREE = 1,        /* a free block, the free-list head included */
  DSET_REGION_CACHED_FREE = 2, /* a free block that a cache entry names */
  DSET_REGION_INDEX = 3,       /* an index block of the chain */
  DSET_REGION_RECORD = 4,      /* a version of a record */
  DSET_REGION_END_OF_FILE = 5  /* size 0, at the file's size; always last */
};

/* One region, in ascending offset order (among equal offsets, the region
 * the report adds last comes first). */
typedef struct DSET_MAP_REGION {
  int64_t offset;  /* first byte */
  int64_t size;    /* bytes; a record version: its length word + 4 */
  int64_t gap;     /* to the next region's start: > 0 lost space, < 0 overlap */
  int kind;        /* DSET_REGION_KIND */
  int record;      /* a record version: its record number; else 0 */
  int is_newest;   /* 1: the record's processed version, distinct from oldest */
} DSET_MAP_REGION;

/* One index entry of records 1.. as far as the chain could be read. */
typedef struct DSET_MAP_ROW {
  int number;             /* record number */
  int32_t vital;          /* as get_index_entries gives it */
  char name[17];          /* the entry's name, NUL-terminated */
  int32_t block;          /* offset of the index block holding the entry */
  int32_t oldest;         /* offset of the raw version */
  int32_t newest;         /* offset of the processed version (== oldest: none) */
  int64_t oldest_length;  /* the raw version's length word, -1 unreadable */
  int64_t newest_length;  /* likewise for the processed version */
} DSET_MAP_ROW;

/* One member of the free list in walk order, the head first. */
typedef struct DSET_MAP_FREE {
  int32_t offset;   /* where its FREEHDR was read */
  int32_t forw_p;   /* the FREEHDR's words (0 when unreadable) */
  int32_t back_p;
  int32_t size;
  int readable;     /* 0: its FREEHDR could not be read */
} DSET_MAP_FREE;

/* One index block of the chain in chain order. */
typedef struct DSET_MAP_BLOCK {
  int32_t offset;  /* where it was read */
  int32_t next;    /* its link */
} DSET_MAP_BLOCK;

/* A finding that makes the file inconsistent (or, for the lost space, a
 * trace worth telling); never renumbered. */
enum DSET_FINDING_KIND {
  DSET_FIND_HEADER_UNREADABLE = 1,  /* the header cannot be read */
  DSET_FIND_FREE_UNREADABLE = 2,    /* offset: a free-list FREEHDR unreadable */
  DSET_FIND_FREE_UNTERMINATED = 3,  /* the free list does not end at its head */
  DSET_FIND_CACHE_INVALID = 4,      /* offset, size: a cache entry names no free
                                       block of its size */
  DSET_FIND_LENGTH_UNREADABLE = 5,  /* offset, record: a length word unreadable */
  DSET_FIND_CHAIN_UNREADABLE = 6,   /* count: blocks read before the failure */
  DSET_FIND_CHAIN_SHORT = 7,        /* count: blocks; record: nrecords */
  DSET_FIND_OVERLAP = 8             /* offset: the region; size: bytes of the
                                       overlap; record as the region's */
};

typedef struct DSET_MAP_FINDING {
  int kind;        /* DSET_FINDING_KIND */
  int record;      /* see the kinds */
  int64_t offset;
  int64_t size;
  int64_t count;
} DSET_MAP_FINDING;

/* A record found by carving that no index row refers to. */
typedef struct DSET_MAP_CARVED {
  int64_t offset;  /* of its length word */
  int64_t length;  /* the length word: the OBJECT's encoded size */
  int32_t objno;   /* record number and version as the OBJECT holds them */
  int32_t version;
  int32_t vital;   /* computed from the OBJECT */
  char name[17];   /* its region name (field 37), NUL-terminated */
} DSET_MAP_CARVED;

/* The journal's state when it could not be told (a map of a file the
 * store refused, or dataset_journal_state failed); otherwise DS_JOURNAL_*. */
#define DSET_MAP_JOURNAL_UNKNOWN (-1)

typedef struct DSET_STORAGE_MAP {
  /* The header as the file holds it. */
  int header_readable;    /* 0: read failed (the words below are 0) */
  int32_t magic, version;
  uint32_t generation;
  int32_t free_p, index_p, nrecords;
  int32_t cache_offset[32], cache_size[32]; /* the cache, size 0: unused */
  char identity[80], comment[80];           /* NUL-terminated */
  int64_t file_size;

  DSET_MAP_REGION *regions;  /* offset order, header first, end of file last */
  size_t region_count;
  DSET_MAP_ROW *rows;        /* records 1.. in order */
  size_t row_count;
  int index_complete;        /* 1: every record 1..nrecords has its row */
  DSET_MAP_BLOCK *blocks;    /* the chain as read */
  size_t block_count;
  DSET_MAP_FREE *free_list;  /* the free list as walked, its head first */
  size_t free_count;
  int64_t free_bytes;        /* bytes of the members after the head */
  int cache_used;            /* cache entries in use */
  DSET_MAP_FINDING *findings; /* in the order the report meets them */
  size_t finding_count;
  int64_t lost_bytes;        /* sum of the positive gaps */
  int consistent;            /* verify_dataset's result */

  int journal_state;         /* DS_JOURNAL_* or DSET_MAP_JOURNAL_UNKNOWN */
  char journal_path[4096];   /* the journal's name ("" when unknown) */

  int carved_done;           /* 1: the file was carved */
  DSET_MAP_CARVED *carved;   /* in offset order */
  size_t carved_count;

  void *internal;            /* the store's; do not touch */
} DSET_STORAGE_MAP;

/* Flags of a map. */
#define DSET_MAP_CARVE 1 /* also look for records that nothing refers to */

/* The map of the open dataset, under one hold of its header lock. Null with
 * dataset_errno when memory runs out or the lock cannot be taken. A map
 * with DSET_MAP_CARVE refers to the handle: read its carved records before
 * the handle is closed. */
DSET_STORAGE_MAP *dataset_storage_map(DATASET *dataset, int flags);

/* The map of a file that open_dataset refuses (a destroyed magic number):
 * opened read-only by itself and without locks, it always carves (the
 * header's words are still given). Do not use it on a file this process
 * holds open: closing its descriptor would give back the process's locks.
 * Null with dataset_errno (the open's error, ENOMEM). */
DSET_STORAGE_MAP *dataset_storage_map_file(const char *path);

/* Carved record k of the map as a new OBJECT (the caller destroys it),
 * decoded with unknown_field_response (UNKNOWN_FIELDS_*); null when it no
 * longer reads. Its messages reach the message function. */
OBJECT *dataset_read_carved(DSET_STORAGE_MAP *map, size_t k, int unknown_field_response);

/* Frees the map and everything in it; null is allowed. */
void dataset_free_storage_map(DSET_STORAGE_MAP *map);

#ifdef __cplusplus
}
#endif

#endif /* DSET_STORAGE_MAP_H */
