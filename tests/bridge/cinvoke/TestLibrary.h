// Functions of many signatures that the engine's tests call through the engine
// and directly; the library is loaded at run time like a real native library.
#ifndef ORV_TESTS_BRIDGE_CINVOKE_TESTLIBRARY_H
#define ORV_TESTS_BRIDGE_CINVOKE_TESTLIBRARY_H

extern "C" {
int tl_add(int a, int b);
long tl_ints8(int a, int b, int c, int d, int e, int f, int g, int h);
double tl_doubles10(double a, double b, double c, double d, double e, double f, double g, double h,
                    double i, double j);
float tl_floats10(float a, float b, float c, float d, float e, float f, float g, float h, float i,
                  float j);
double tl_mixed(int a, double b, char c, float d, long e, short f, double g, long long h, void* i,
                float j, int k, double l, char m, double n, double o, double p, double q, double r,
                int s, long t);
int tl_char_value(char c);
int tl_short_value(short s);
char tl_char_result(int v);
short tl_short_result(int v);
long long tl_ll(long long a, long long b);
long tl_long(long a, int shift);
float tl_float(float a, float b);
void* tl_pointer(void* base, long offset);
double tl_vsum(int count, ...);
long tl_vsum_longs(int count, ...);
void tl_touch(void);
int tl_touched(void);
void tl_outputs(int* count, double* value, char* text, int capacity);
int tl_throw(int code);
int tl_apply(int (*fn)(int, int), int a, int b);
double tl_apply_mixed(double (*fn)(int, double, char, float, long, short, double, long long, void*,
                                   float, int, double, char, double, double, double, double, double,
                                   int, long));
// Written in assembly: hand back the raw 64-bit first register argument, and
// the raw 64-bit seventh integer argument (the first one on the stack).
long tl_raw_rdi(char c);
long tl_raw_stack7(int a, int b, int c, int d, int e, int f, char g);
}

// What tl_throw throws.
struct TestLibraryError {
    int code;
};

#endif
