// A member's card (tierrun --member): what the member has against every
// threshold of the orders above the grade held, what a run would give now and
// why (in a dry run's words), and the member's last changes of grade from the
// history. Only reads: the grade files under the shared lock a dry run takes,
// the member file and PROFILE as they are; nothing is written, nothing logged.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace tier {
class Console;
}

namespace tier::run {

// What --member found, for its line on stderr.
struct CardListing {
  unsigned shown = 0;                // cards printed
  std::vector<std::string> unknown;  // IDs that no record holds (as given)
  bool done = false;                 // every ID was looked for
};

// Prints one card for each record whose ID is one of ids (as the command line
// gives them, in the terminal's encoding, matched as --history matches them),
// in the order of the IDs, on the date of now. The listing is filled in as it
// goes. Errors at the run's locations (names 18 and 22, table 33 and 36,
// members 68 and 71, PROFILE 129, history 151).
void print_member_cards(Console& console, const std::vector<std::string>& ids, const std::tm& now,
                        CardListing& listing);

// "tierrun: --member: no record holds ABC XYZ" when an ID matched no record;
// empty when every one did, or when the look never ended.
std::string card_summary(const CardListing& listing);

}  // namespace tier::run
