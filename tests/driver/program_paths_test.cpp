// Where the program keeps its CSM settings and queue files.
#include <gtest/gtest.h>

#include "driver/program.h"

namespace rodirazid {
namespace {

// The table covers each refusal: a read-only directory, the system directories /usr, /bin, /sbin
// and those under /usr, and an empty path. The cases '/usrlocal' and '/binaries' show that the
// match goes by whole path components, not by text prefix.
TEST(ProgramPaths, CsmFilesStayBesideTheProgramOnlyInAWritableDirectoryOfItsOwn) {
  struct Case {
    std::string dir;
    bool writable;
    bool beside;
  };
  const Case cases[] = {
      {"/opt/alarm", true, true},         {"/home/op/rodirazid/build/bin", true, true},
      {"/opt/alarm", false, false},       {"/usr/bin", true, false},
      {"/usr/local/bin", true, false},    {"/usr", true, false},
      {"/bin", true, false},              {"/sbin", true, false},
      {"/usrlocal/alarm", true, true},    {"/binaries", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgramPaths::ProgramDirHoldsCsmFiles(c.dir, c.writable), c.beside)
        << c.dir << (c.writable ? " writable" : " read-only");
  }
}

TEST(ProgramPaths, MovingTheCsmFilesKeepsTheirNames) {
  const ProgramPaths installed{"/var/lib/rodirazid", "/usr/bin/rodirazid.ini",
                               "/usr/bin/rodirazid.que"};
  // Only the directory of the two files changes: startDir stays as it was, and the .ini and .que
  // file names are carried over into the new directory.
  const ProgramPaths moved = installed.WithCsmFilesIn(installed.startDir);
  EXPECT_EQ(moved.startDir, "/var/lib/rodirazid");
  EXPECT_EQ(moved.csmIniFile, "/var/lib/rodirazid/rodirazid.ini");
  EXPECT_EQ(moved.queueFile, "/var/lib/rodirazid/rodirazid.que");
}

}  // namespace
}  // namespace rodirazid
