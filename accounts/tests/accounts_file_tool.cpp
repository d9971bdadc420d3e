// Command-line access to the accounts file for tests with independent readers:
//   accounts_file_tool resave <folder>                  load and save FtpMembers.LST
//   accounts_file_tool find <folder> <user> <password>  print findaccount's index after a login check
#include <cstdio>
#include <string>

#include "accounts/account_store.hpp"

int main(int argc, char** argv)
{
    using korvel::accounts::AccountStore;
    const std::string command = argc > 2 ? argv[1] : "";
    AccountStore store;
    if (command == "resave" && argc == 3) {
        if (!store.loadaccounts(argv[2])) return 2;
        return store.saveaccounts(argv[2]) ? 0 : 3;
    }
    if (command == "find" && argc == 5) {
        if (!store.loadaccounts(argv[2])) return 2;
        store.verify_login(argv[3], argv[4]);
        std::printf("%d\n", store.findaccount(argv[3], argv[4]));
        return 0;
    }
    std::fprintf(stderr, "usage: accounts_file_tool resave <folder> | find <folder> <user> <password>\n");
    return 1;
}
