// 24-bit uncompressed BMP images: the format over bytes (bmp_format.hpp) and
// the files on disk (bmp_file.hpp). Call sites include this header.
#pragma once

#include "image/bmp_file.hpp"
#include "image/bmp_format.hpp"
