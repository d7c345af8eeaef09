/* libtevraComm's export marker: what the shared library makes visible, and nothing besides.
 * C-compatible; every public header that declares exported names includes it.
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraAPI_H
#define INC_tevraAPI_H

#define TEVRA_API __attribute__((visibility("default")))

#endif
