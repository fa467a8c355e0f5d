// The one way this code base includes <windows.h>: without the macros min
// and max, and without the old winsock.h, so that a file may go on to
// include <winsock2.h>. Only files of this folder include it.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min, std::max and numeric_limits<>::max stay usable
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // no winsock.h, which would clash with winsock2.h
#endif
#include <windows.h>
#endif
