// Included first in every translation unit when clang builds against a
// libstdc++ (12 and older) whose std::_Temporary_buffer, used by
// std::stable_sort, std::stable_partition and std::inplace_merge, calls the
// deprecated std::get_temporary_buffer: clang reports that inside the
// library header. The pragma covers that header's own lines only.
#pragma once
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
