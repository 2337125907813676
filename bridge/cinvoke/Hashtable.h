// The chained hash table that holds a structure's members by name.
#ifndef ORV_BRIDGE_CINVOKE_HASHTABLE_H
#define ORV_BRIDGE_CINVOKE_HASHTABLE_H

namespace orv::cinvoke {

struct HashEntry {
    void* key;
    void* value;
    unsigned hash;
    HashEntry* next;
};

struct Hashtable {
    unsigned tablelength;
    HashEntry** table;
    unsigned entrycount;
    unsigned loadlimit;
    unsigned primeindex;
    unsigned (*hashfn)(const void* key);
    int (*eqfn)(const void* key1, const void* key2);
};

// Hash and equality of NUL-terminated names.
unsigned HashString(const void* key);
int EqualStrings(const void* key1, const void* key2);

// A table for at least minsize entries; null when minsize exceeds 2^30 or memory runs out.
Hashtable* HashtableCreate(unsigned minsize, unsigned (*hashfn)(const void*),
                           int (*eqfn)(const void*, const void*));
// Takes ownership of key and value (both released with free) on success; 0 on
// failure, leaving the table as it was.
int HashtableInsert(Hashtable* h, void* key, void* value);
void* HashtableSearch(Hashtable* h, const void* key);
// Removes the entry, releases its key and hands back its value (null when absent).
void* HashtableRemove(Hashtable* h, const void* key);
unsigned HashtableCount(const Hashtable* h);
void HashtableDestroy(Hashtable* h, bool freevalues);

struct HashtableIterator {
    Hashtable* h;
    HashEntry* e;
    HashEntry* parent;
    unsigned index;
};

// Each returns false when the iterator has no current entry afterwards.
bool HashtableIteratorFirst(HashtableIterator* it, Hashtable* h);
bool HashtableIteratorAdvance(HashtableIterator* it);
// Removes the current entry (releasing its key and value) and moves to the next.
bool HashtableIteratorRemove(HashtableIterator* it);
// Positions the iterator at key.
bool HashtableIteratorSearch(HashtableIterator* it, Hashtable* h, const void* key);
inline void* HashtableIteratorKey(const HashtableIterator* it) { return it->e->key; }
inline void* HashtableIteratorValue(const HashtableIterator* it) { return it->e->value; }

}  // namespace orv::cinvoke

#endif
