/*
 * Stores key/value pairs in a chained hash table whose hash and equality functions are supplied by
 * the caller. Bucket counts step through a fixed list of primes. Each entry keeps its full hash,
 * so lookups compare hashes before calling the equality function, and growth re-buckets entries
 * without hashing again. An insert grows the table first whenever the new count would pass 65% of
 * the bucket count, then pushes the entry onto the front of its bucket. The iterator records the
 * current entry, the entry before it and the bucket index, so it can unlink the current entry
 * without searching the chain again.
 */
#include "bridge/cinvoke/Hashtable.h"

#include <cmath>
#include <cstring>

#include "bridge/cinvoke/CInvAlloc.h"

namespace orv::cinvoke {

namespace {

// Each prime is roughly double the one before it, so every growth step about doubles the bucket
// count.
constexpr unsigned kPrimes[] = {
    53,       97,       193,      389,       769,       1543,      3079,      6151,      12289,
    24593,    49157,    98317,    196613,    393241,    786433,    1572869,   3145739,   6291469,
    12582917, 25165843, 50331653, 100663319, 201326611, 402653189, 805306457, 1610612741};
constexpr unsigned kPrimeCount = sizeof(kPrimes) / sizeof(kPrimes[0]);
constexpr float kMaxLoad = 0.65f;

// Rounds up, so 53 buckets give ceil(34.45) = 35 entries before the next insert has to grow the
// table, and 97 buckets give 64.
unsigned LoadLimit(unsigned length) {
    return static_cast<unsigned>(std::ceil(static_cast<float>(length) * kMaxLoad));
}

// Moves to the next prime; false (table unchanged) at the last prime or without memory.
bool Expand(Hashtable* h) {
    // At the last prime the table stays as it is and the insert that asked for growth fails.
    if (h->primeindex + 1 >= kPrimeCount) return false;
    unsigned newsize = kPrimes[h->primeindex + 1];
    // The first choice is a fresh zeroed array: each entry is unlinked from its old bucket and
    // pushed onto the bucket its stored hash selects modulo the new size.
    auto** fresh = static_cast<HashEntry**>(AllocateZeroed(newsize, sizeof(HashEntry*)));
    if (fresh) {
        for (unsigned i = 0; i < h->tablelength; ++i) {
            while (HashEntry* e = h->table[i]) {
                h->table[i] = e->next;
                unsigned index = e->hash % newsize;
                e->next = fresh[index];
                fresh[index] = e;
            }
        }
        Release(h->table);
        h->table = fresh;
    } else {
        // No second array to be had: grow the one we have and move what changes bucket.
        auto** grown = static_cast<HashEntry**>(Reallocate(h->table, newsize * sizeof(HashEntry*)));
        if (!grown) return false;
        h->table = grown;
        std::memset(grown + h->tablelength, 0, (newsize - h->tablelength) * sizeof(HashEntry*));
        for (unsigned i = 0; i < h->tablelength; ++i) {
            for (HashEntry** link = &grown[i]; *link;) {
                HashEntry* e = *link;
                unsigned index = e->hash % newsize;
                if (index == i) {
                    link = &e->next;
                    continue;
                }
                *link = e->next;
                e->next = grown[index];
                grown[index] = e;
            }
        }
    }
    h->tablelength = newsize;
    h->primeindex += 1;
    h->loadlimit = LoadLimit(newsize);
    return true;
}

unsigned HashOf(const Hashtable* h, const void* key) { return h->hashfn(key); }

}  // namespace

// Multiplies by 65599 and adds each byte read as signed, so bytes of 128 and above add a wrapped
// negative value. Unsigned arithmetic wraps without undefined behaviour.
unsigned HashString(const void* key) {
    unsigned hash = 0;
    for (const signed char* c = static_cast<const signed char*>(key); *c; ++c)
        hash = static_cast<unsigned>(*c) + hash * 65599u;
    return hash;
}

int EqualStrings(const void* key1, const void* key2) {
    return std::strcmp(static_cast<const char*>(key1), static_cast<const char*>(key2)) == 0;
}

Hashtable* HashtableCreate(unsigned minsize, unsigned (*hashfn)(const void*),
                           int (*eqfn)(const void*, const void*)) {
    // The loop picks the first prime strictly above minsize, so 16 gives 53 buckets. A minsize at
    // or beyond the last prime finds none and fails.
    if (minsize > (1u << 30)) return nullptr;
    unsigned index = 0;
    while (index < kPrimeCount && kPrimes[index] <= minsize) ++index;
    if (index == kPrimeCount) return nullptr;
    auto* h = static_cast<Hashtable*>(Allocate(sizeof(Hashtable)));
    if (!h) return nullptr;
    h->table = static_cast<HashEntry**>(AllocateZeroed(kPrimes[index], sizeof(HashEntry*)));
    if (!h->table) {
        Release(h);
        return nullptr;
    }
    h->tablelength = kPrimes[index];
    h->primeindex = index;
    h->entrycount = 0;
    h->loadlimit = LoadLimit(h->tablelength);
    h->hashfn = hashfn;
    h->eqfn = eqfn;
    return h;
}

int HashtableInsert(Hashtable* h, void* key, void* value) {
    // Growth is tried before anything is allocated, so a failure at either step leaves the count
    // and the buckets as they were.
    if (h->entrycount + 1 > h->loadlimit && !Expand(h)) return 0;
    auto* e = static_cast<HashEntry*>(Allocate(sizeof(HashEntry)));
    if (!e) return 0;
    e->hash = HashOf(h, key);
    e->key = key;
    e->value = value;
    // New entries go to the front of the chain. The function does not check for an existing equal
    // key, so callers that need unique keys search first.
    unsigned index = e->hash % h->tablelength;
    e->next = h->table[index];
    h->table[index] = e;
    h->entrycount += 1;
    return 1;
}

void* HashtableSearch(Hashtable* h, const void* key) {
    unsigned hash = HashOf(h, key);
    // The cheap hash comparison screens entries before the caller's equality function runs.
    for (HashEntry* e = h->table[hash % h->tablelength]; e; e = e->next) {
        if (e->hash == hash && h->eqfn(key, e->key)) return e->value;
    }
    return nullptr;
}

void* HashtableRemove(Hashtable* h, const void* key) {
    unsigned hash = HashOf(h, key);
    for (HashEntry** link = &h->table[hash % h->tablelength]; *link; link = &(*link)->next) {
        HashEntry* e = *link;
        if (e->hash == hash && h->eqfn(key, e->key)) {
            *link = e->next;
            h->entrycount -= 1;
            void* value = e->value;
            Release(e->key);
            Release(e);
            return value;
        }
    }
    return nullptr;
}

unsigned HashtableCount(const Hashtable* h) { return h->entrycount; }

// Releases every key. Values are released only when freevalues is set, and the table itself is
// always released.
void HashtableDestroy(Hashtable* h, bool freevalues) {
    for (unsigned i = 0; i < h->tablelength; ++i) {
        while (HashEntry* e = h->table[i]) {
            h->table[i] = e->next;
            Release(e->key);
            if (freevalues) Release(e->value);
            Release(e);
        }
    }
    Release(h->table);
    Release(h);
}

namespace {
// Moves to the first entry of the first non-empty bucket from `from` on.
bool SeekBucket(HashtableIterator* it, unsigned from) {
    // Clears parent because a bucket's first entry has no predecessor. When no bucket is left,
    // index is set to the table length and e to null, which later calls read as the end.
    it->parent = nullptr;
    for (unsigned i = from; i < it->h->tablelength; ++i) {
        if (it->h->table[i]) {
            it->index = i;
            it->e = it->h->table[i];
            return true;
        }
    }
    it->index = it->h->tablelength;
    it->e = nullptr;
    return false;
}
}  // namespace

bool HashtableIteratorFirst(HashtableIterator* it, Hashtable* h) {
    it->h = h;
    return SeekBucket(it, 0);
}

bool HashtableIteratorAdvance(HashtableIterator* it) {
    if (!it->e) return false;
    // Within a chain the old entry becomes the parent. Moving to a new bucket resets the parent
    // through SeekBucket.
    if (it->e->next) {
        it->parent = it->e;
        it->e = it->e->next;
        return true;
    }
    return SeekBucket(it, it->index + 1);
}

// The next position is worked out before gone is released, so the iterator never points at freed
// memory. The parent stays the same, because gone's successor now follows it directly.
bool HashtableIteratorRemove(HashtableIterator* it) {
    HashEntry* gone = it->e;
    if (!gone) return false;
    if (it->parent)
        it->parent->next = gone->next;
    else
        it->h->table[it->index] = gone->next;
    it->h->entrycount -= 1;
    bool more;
    if (gone->next) {
        it->e = gone->next;
        more = true;
    } else {
        more = SeekBucket(it, it->index + 1);
    }
    Release(gone->key);
    Release(gone->value);
    Release(gone);
    return more;
}

// Leaves the iterator unchanged when the key is absent, apart from h.
bool HashtableIteratorSearch(HashtableIterator* it, Hashtable* h, const void* key) {
    it->h = h;
    unsigned hash = HashOf(h, key);
    unsigned index = hash % h->tablelength;
    HashEntry* parent = nullptr;
    for (HashEntry* e = h->table[index]; e; parent = e, e = e->next) {
        if (e->hash == hash && h->eqfn(key, e->key)) {
            it->index = index;
            it->e = e;
            it->parent = parent;
            return true;
        }
    }
    return false;
}

}  // namespace orv::cinvoke
