// Structure layouts, their errors and the member table underneath.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bridge/cinvoke/CInvAlloc.h"
#include "bridge/cinvoke/CInvInternal.h"
#include "bridge/cinvoke/Hashtable.h"

namespace {

using namespace orv::cinvoke;

// Each test gets a fresh context; every structure pushed onto `made` is deleted in TearDown.
class CInvStructureTest : public ::testing::Test {
  protected:
    void SetUp() override { context = cinv_context_create(); }
    void TearDown() override {
        // Structures are deleted in the order they were pushed, and the context last, since each
        // delete call takes the context.
        for (CInvStructure* s : made) cinv_structure_delete(context, s);
        cinv_context_delete(context);
    }

    // Members are letters of "csilefdp" or '{' for the previous structure of the list.
    CInvStructure* Build(const std::string& members) {
        CInvStructure* s = cinv_structure_create(context);
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Members are named m0, m1, ... by position, which is how Offset finds member i; a '{'
            // nests made.back(), the structure last pushed by the previous Build or by hand.
            std::string name = "m" + std::to_string(i);
            if (members[i] == '{')
                EXPECT_TRUE(
                    cinv_structure_add_member_struct(context, s, name.c_str(), made.back()));
            else
                EXPECT_TRUE(cinv_structure_add_member_value(context, s, name.c_str(),
                                                            TypeOfLetter(members[i])));
        }
        EXPECT_TRUE(cinv_structure_finish(context, s));
        // Pushing keeps it for TearDown and makes it the one the next '{' nests.
        made.push_back(s);
        return s;
    }

    // Asks for the member's address inside an 8-aligned 64-byte scratch buffer and subtracts the
    // buffer start, giving the byte offset; -1 when the name is not found. 64 bytes covers the
    // largest layout below (24).
    int Offset(CInvStructure* s, int member) {
        alignas(8) char base[64];
        std::string name = "m" + std::to_string(member);
        auto* address =
            static_cast<char*>(cinv_structure_instance_get_value(context, s, base, name.c_str()));
        return address ? static_cast<int>(address - base) : -1;
    }

    std::string Error() const { return cinv_context_get_error_message(context); }

    CInvContext* context = nullptr;
    std::vector<CInvStructure*> made;
};

// Expected offset of each member in order, then total size and alignment.
struct Layout {
    std::string members;
    std::vector<int> offsets;
    int size;
    int alignment;
};

// Worked rows: "cic" puts the char at 0, pads the int to 4 and the last char to 8, then rounds 9
// up to alignment 4, giving 12; "i{c" nests "ccc" (size 3, alignment 1) at 4, so the last char
// lands at 7 and the total is 8. The empty structure reports size 0 and alignment 1.
TEST_F(CInvStructureTest, MembersLandAtTheirAlignedOffsets) {
    // Each row may nest the structure of the row before it with '{'.
    const std::vector<Layout> table = {
        {"cic", {0, 4, 8}, 12, 4},
        {"c{", {0, 4}, 16, 4},  // the 12-byte structure above after a char
        {"dc", {0, 8}, 16, 8},
        {"s{", {0, 8}, 24, 8},
        {"cslp", {0, 2, 8, 16}, 24, 8},
        {"fcec", {0, 4, 8, 16}, 24, 8},
        {"ccc", {0, 1, 2}, 3, 1},
        {"i{c", {0, 4, 7}, 8, 4},
        {"", {}, 0, 1},
    };
    // Rows must run in order, because each '{' nests the structure built by the row just before.
    for (const Layout& row : table) {
        SCOPED_TRACE(row.members);
        CInvStructure* s = Build(row.members);
        for (std::size_t i = 0; i < row.offsets.size(); ++i)
            EXPECT_EQ(Offset(s, static_cast<int>(i)), row.offsets[i]) << "member " << i;
        int size = -1;
        EXPECT_TRUE(cinv_structure_get_size(context, s, &size));
        EXPECT_EQ(size, row.size);
        EXPECT_EQ(s->alignment, row.alignment);
    }
}

// The engine layout is checked against the compiler's own Outer and Inner, so any padding
// difference shows up in the size or in the copied bytes.
TEST_F(CInvStructureTest, InstancesAreFilledMemberByMember) {
    CInvStructure* inner = Build("cic");
    CInvStructure* outer = cinv_structure_create(context);
    cinv_structure_add_member_value(context, outer, "tag", CINV_T_SHORT);
    cinv_structure_add_member_struct(context, outer, "inner", inner);
    cinv_structure_add_member_value(context, outer, "ratio", CINV_T_DOUBLE);
    cinv_structure_finish(context, outer);
    made.push_back(outer);

    struct Inner {
        char a;
        int b;
        char c;
    };
    struct Outer {
        short tag;
        Inner inner;
        double ratio;
    };
    int size = 0;
    cinv_structure_get_size(context, outer, &size);
    // sizeof(Outer) includes the compiler's padding, so this fails if the engine pads the nested
    // structure or the double differently.
    EXPECT_EQ(size, static_cast<int>(sizeof(Outer)));

    void* instance = cinv_structure_create_instance(context, outer);
    ASSERT_NE(instance, nullptr);
    // Zeroing first leaves the padding bytes defined before the whole instance is copied into
    // `native`.
    std::memset(instance, 0, sizeof(Outer));
    short tag = -2;
    Inner in{'x', 123456, 'y'};
    double ratio = 0.75;
    EXPECT_TRUE(cinv_structure_instance_set_value(context, outer, instance, "tag", &tag));
    // A struct member is set from a pointer to a whole Inner, so all of `in` is copied.
    EXPECT_TRUE(cinv_structure_instance_set_value(context, outer, instance, "inner", &in));
    EXPECT_TRUE(cinv_structure_instance_set_value(context, outer, instance, "ratio", &ratio));
    Outer native;
    std::memcpy(&native, instance, sizeof native);
    EXPECT_EQ(native.tag, -2);
    EXPECT_EQ(native.inner.b, 123456);
    EXPECT_EQ(native.inner.c, 'y');
    EXPECT_EQ(native.ratio, 0.75);
    EXPECT_EQ(
        *static_cast<double*>(cinv_structure_instance_get_value(context, outer, instance, "ratio")),
        0.75);
    // Still 0 after every call above, so none of them recorded an error.
    EXPECT_EQ(cinv_context_get_error_code(context), 0);
    EXPECT_TRUE(cinv_structure_delete_instance(context, instance));
}

// Each row misuses the API and must return 0, leave code 87 and its own message; the checks after
// the loop show that no rejected call changed the structures or the outputs.
TEST_F(CInvStructureTest, MisuseGivesErrorsAndChangesNothing) {
    CInvStructure* open = cinv_structure_create(context);
    made.push_back(open);
    // `open` stays unfinished, holding only the int "a".
    ASSERT_TRUE(cinv_structure_add_member_value(context, open, "a", CINV_T_INT));
    // `done` is finished with m0 (char) and m1 (int).
    CInvStructure* done = Build("ci");
    char instance[16] = {};
    int value = 5, size = -1;

    struct Row {
        const char* what;
        std::function<int()> run;
        const char* text;
    };
    // The "struct to finished" row also passes an unfinished child and the taken name m0, yet
    // expects the finished message, so that check comes first.
    const std::vector<Row> table = {
        {"add to finished",
         [&] { return cinv_structure_add_member_value(context, done, "z", CINV_T_CHAR); },
         "the structure is already finished"},
        {"finish twice", [&] { return cinv_structure_finish(context, done); },
         "the structure is already finished"},
        {"same name",
         [&] { return cinv_structure_add_member_value(context, open, "a", CINV_T_DOUBLE); },
         "the structure already contains a member by that name"},
        {"open child",
         [&] { return cinv_structure_add_member_struct(context, open, "child", open); },
         "the child structure is not finished"},
        {"struct to finished",
         [&] { return cinv_structure_add_member_struct(context, done, "m0", open); },
         "the structure is already finished"},
        {"size of open", [&] { return cinv_structure_get_size(context, open, &size); },
         "the structure is not finished"},
        {"instance of open",
         [&] { return cinv_structure_create_instance(context, open) != nullptr ? 1 : 0; },
         "the structure is not finished"},
        {"null value",
         [&] { return cinv_structure_instance_set_value(context, done, instance, "m0", nullptr); },
         "value_ptr cannot be NULL"},
        {"set unknown",
         [&] { return cinv_structure_instance_set_value(context, done, instance, "nope", &value); },
         "cannot find member with that name"},
        {"get unknown",
         [&] { return cinv_structure_instance_get_value(context, done, instance, "nope") ? 1 : 0; },
         "cannot find member with that name"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // Calls that return a pointer are mapped to 1 or 0, so every row compares an int.
        EXPECT_EQ(row.run(), 0);
        EXPECT_EQ(cinv_context_get_error_code(context), 87);
        EXPECT_EQ(Error(), row.text);
    }
    // The failed get_size left `size` alone, and the failed set left the instance buffer all
    // zeros.
    EXPECT_EQ(size, -1);
    EXPECT_EQ(std::string(instance, sizeof instance), std::string(sizeof instance, '\0'));
    EXPECT_EQ(HashtableCount(open->members), 1u);
    // "a" is an int at 0, so the next offset is 4; "ci" has its char at 0 and int at 4, so 8; no
    // rejected add moved either.
    EXPECT_EQ(open->nextoffset, 4);
    EXPECT_EQ(HashtableCount(done->members), 2u);
    EXPECT_EQ(done->nextoffset, 8);

    // An unknown type code is also reported on stderr, and the exact text is captured and
    // compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cinv_structure_add_member_value(context, open, "bad", 8), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cinvoke developer error: unknown type 8\n");
    EXPECT_EQ(cinv_context_get_error_code(context), 87);
}

// Created for 16 entries the table starts at 53 buckets with load limit 35; the 36th insertion (i
// = 35) passes the limit and moves it to 97 buckets with limit 64.
TEST(CInvMemberTable, GrowsThroughThePrimesAtItsLoadLimit) {
    Hashtable* h = HashtableCreate(16, HashString, EqualStrings);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->tablelength, 53u);
    EXPECT_EQ(h->loadlimit, 35u);
    for (int i = 0; i < 36; ++i) {
        std::string key = "member" + std::to_string(i);
        ASSERT_TRUE(HashtableInsert(h, CopyString(key.c_str()), CopyString(key.c_str())));
        // 53 buckets through the 35th insertion, 97 from the 36th on.
        EXPECT_EQ(h->tablelength, i < 35 ? 53u : 97u) << "after insertion " << i + 1;
    }
    EXPECT_EQ(h->tablelength, 97u);
    EXPECT_EQ(h->loadlimit, 64u);
    EXPECT_EQ(HashtableCount(h), 36u);
    for (int i = 0; i < 36; ++i) {
        std::string key = "member" + std::to_string(i);
        auto* value = static_cast<char*>(HashtableSearch(h, key.c_str()));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(key, value);
    }
    EXPECT_EQ(HashtableSearch(h, "member36"), nullptr);
    // The value that HashtableRemove hands back is released by the test.
    Release(HashtableRemove(h, "member3"));
    EXPECT_EQ(HashtableSearch(h, "member3"), nullptr);
    EXPECT_EQ(HashtableCount(h), 35u);

    HashtableIterator it;
    int seen = 0;
    // First/Advance visit each entry once, so the count is 35 after the removal above.
    for (bool more = HashtableIteratorFirst(&it, h); more; more = HashtableIteratorAdvance(&it))
        ++seen;
    EXPECT_EQ(seen, 35);
    // IteratorSearch leaves the iterator on the entry, and IteratorRemove deletes that entry.
    ASSERT_TRUE(HashtableIteratorSearch(&it, h, "member7"));
    EXPECT_STREQ(static_cast<char*>(HashtableIteratorKey(&it)), "member7");
    HashtableIteratorRemove(&it);
    EXPECT_EQ(HashtableSearch(h, "member7"), nullptr);
    HashtableDestroy(h, true);

    // A request above 1 << 30 is refused with null.
    EXPECT_EQ(HashtableCreate((1u << 30) + 1, HashString, EqualStrings), nullptr);
    Hashtable* big = HashtableCreate(53, HashString, EqualStrings);
    // Asking for 53 yields 97, so the chosen length is larger than the request, not equal to it.
    EXPECT_EQ(big->tablelength, 97u);
    HashtableDestroy(big, true);
}

// Without memory for a second bucket array the table grows in place; without
// any the insertion fails and the table stays as it was.
TEST(CInvMemberTable, GrowthWithoutMemory) {
    // Both passes fill the 53-bucket table to its limit of 35, so the next insertion has to grow
    // it.
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "no memory");
        Hashtable* h = HashtableCreate(16, HashString, EqualStrings);
        std::vector<std::string> keys;
        for (int i = 0; i < 35; ++i) {
            keys.push_back("k" + std::to_string(i * 7919));
            ASSERT_TRUE(HashtableInsert(h, CopyString(keys.back().c_str()), nullptr));
        }
        char* key = CopyString("one more");
        // Only the 36th insertion runs with failing allocations; StopFailingAllocations comes
        // right after, so the checks and cleanup allocate normally.
        FailAllocations(0, inPlace ? 1 : 2);
        int inserted = HashtableInsert(h, key, nullptr);
        StopFailingAllocations();
        if (inPlace) {
            EXPECT_TRUE(inserted);
            EXPECT_EQ(h->tablelength, 97u);
            EXPECT_EQ(HashtableCount(h), 36u);
            keys.push_back("one more");
        } else {
            EXPECT_FALSE(inserted);
            // The table refused the key, so freeing it stays with the test.
            Release(key);
            EXPECT_EQ(h->tablelength, 53u);
            EXPECT_EQ(HashtableCount(h), 35u);
        }
        // Every entry sits in the bucket its hash names.
        for (const std::string& k : keys) {
            HashtableIterator it;
            ASSERT_TRUE(HashtableIteratorSearch(&it, h, k.c_str())) << k;
            // The bucket index must equal hash mod length: 97 after growing in place, 53 after the
            // refusal.
            EXPECT_EQ(it.index, HashString(k.c_str()) % h->tablelength);
        }
        HashtableDestroy(h, true);
    }
}

// Traced: "" is 0, "a" is 97 and "ab" is 98 + 97*65599, so the hash starts at 0 and for each byte
// multiplies by 65599, then adds the byte.
TEST(CInvMemberTable, HashOfNames) {
    EXPECT_EQ(HashString(""), 0u);
    EXPECT_EQ(HashString("a"), 97u);
    EXPECT_EQ(HashString("ab"), 98u + 97u * 65599u);
    // Bytes count as signed values.
    EXPECT_EQ(HashString("\xff"), 0xffffffffu);
    EXPECT_EQ(HashString("\xff\x01"), 1u + 0xffffffffu * 65599u);
}

}  // namespace
