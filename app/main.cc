#include <string>
#include <vector>

#include "app/command_line.h"

int main(int argc, char** argv) { return KavexInstallerMain::main(std::vector<std::string>(argv, argv + argc)); }
