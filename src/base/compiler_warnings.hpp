// Brackets for the few places where g++ 12 at -O2 with the sanitizers reports correct code, so
// that each report is silenced where it fires and nowhere else.
//
// QLR_FRAME_DELETE_WARNING_OFF / _ON, around an Asio coroutine: the frame's operator new inlines
// down to aligned_alloc, and g++ pairs that call with the frame's own sized operator delete, which
// is what frees it (-Wmismatched-new-delete).
//
// QLR_EMPTY_OPTIONAL_WARNING_OFF / _ON, around an include: the payload of an empty optional that
// is never read, such as the one Beast's HTTP/1.1 parser returns for a message without a length
// (-Wmaybe-uninitialized).
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define QLR_FRAME_DELETE_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define QLR_FRAME_DELETE_WARNING_ON _Pragma("GCC diagnostic pop")
#define QLR_EMPTY_OPTIONAL_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define QLR_EMPTY_OPTIONAL_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define QLR_FRAME_DELETE_WARNING_OFF
#define QLR_FRAME_DELETE_WARNING_ON
#define QLR_EMPTY_OPTIONAL_WARNING_OFF
#define QLR_EMPTY_OPTIONAL_WARNING_ON
#endif
