// Another program on Windows that acts just as this program names a file: the calls that give a
// file its name (MoveFileExW, and SetFileInformationByHandle with FileRenameInfo) are taken in
// this program's own import table while an instance lives, and `act` runs just before each.
// Calls made from `act` itself go to the system directly.
#pragma once
#ifdef _WIN32

#include <functional>

namespace kestrel::test {

class BeforeNaming {
  public:
    explicit BeforeNaming(std::function<void()> act);
    ~BeforeNaming();
    BeforeNaming(const BeforeNaming&) = delete;
    BeforeNaming& operator=(const BeforeNaming&) = delete;
};

} // namespace kestrel::test

#endif
