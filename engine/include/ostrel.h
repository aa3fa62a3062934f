/* The Ostrel Engine's C interface: plain functions, JSON texts in and out, int result codes. */
#ifndef OSTREL_H
#define OSTREL_H

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_API __attribute__((visibility("default")))

/* The engine's version text: three dot-separated decimal numbers. */
OSTREL_API const char* ostrelGetVersion(void);

#ifdef __cplusplus
}
#endif

#endif
