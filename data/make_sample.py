#!/usr/bin/env python3
"""Writes data/sample.csv: about 400 invented bulletin-board entries for bbsfile import.

The generator is seeded, so running it again gives the same file byte for
byte. Every value is printable ASCII and fits its field (PHONE 13, STATE 3,
CITY 13, SYSOP 16, NAME 28). A few entries repeat the PHONE and STATE of an
earlier one and a few carry a lower-case state, as hand-kept lists do.
"""

import csv
import os
import random
import sys

SEED = 1991
COUNT = 400

# State -> [(area code, [cities])]; each city lies in its area code.
PLACES = {
    "IL": [("312", ["Chicago"]), ("708", ["Evanston", "Oak Park", "Joliet", "Aurora"]),
           ("217", ["Springfield", "Champaign", "Urbana"]), ("309", ["Peoria", "Bloomington"]),
           ("815", ["Rockford", "DeKalb"])],
    "CA": [("213", ["Los Angeles"]), ("415", ["San Francisco"]), ("408", ["San Jose", "Cupertino"]),
           ("619", ["San Diego", "Escondido"]), ("714", ["Anaheim", "Irvine"]),
           ("818", ["Burbank", "Pasadena", "Glendale"]), ("916", ["Sacramento", "Davis"]),
           ("510", ["Oakland", "Berkeley"])],
    "NY": [("212", ["New York"]), ("718", ["Brooklyn", "Queens", "Bronx"]),
           ("516", ["Hempstead", "Levittown"]), ("914", ["Yonkers", "White Plains"]),
           ("716", ["Buffalo", "Rochester"]), ("518", ["Albany", "Schenectady"]),
           ("315", ["Syracuse", "Utica"])],
    "TX": [("214", ["Dallas", "Plano"]), ("713", ["Houston", "Pasadena"]), ("512", ["Austin"]),
           ("817", ["Fort Worth", "Arlington"]), ("210", ["San Antonio"]), ("915", ["El Paso"])],
    "FL": [("305", ["Miami", "Ft Lauderdale"]), ("407", ["Orlando", "Melbourne"]),
           ("813", ["Tampa", "St Petersburg"]), ("904", ["Jacksonville", "Tallahassee"])],
    "WA": [("206", ["Seattle", "Tacoma", "Bellevue"]), ("509", ["Spokane", "Yakima"])],
    "OR": [("503", ["Portland", "Salem", "Eugene"])],
    "MA": [("617", ["Boston", "Cambridge"]), ("508", ["Worcester", "Framingham"]),
           ("413", ["Springfield", "Amherst"])],
    "PA": [("215", ["Philadelphia"]), ("412", ["Pittsburgh"]), ("717", ["Harrisburg", "Lancaster"])],
    "OH": [("216", ["Cleveland", "Akron"]), ("614", ["Columbus"]), ("513", ["Cincinnati", "Dayton"]),
           ("419", ["Toledo"])],
    "MI": [("313", ["Detroit", "Ann Arbor"]), ("616", ["Grand Rapids"]), ("517", ["Lansing"])],
    "GA": [("404", ["Atlanta", "Marietta"]), ("912", ["Savannah", "Macon"])],
    "CO": [("303", ["Denver", "Boulder"]), ("719", ["Colorado Spgs", "Pueblo"])],
    "AZ": [("602", ["Phoenix", "Tucson", "Tempe", "Mesa"])],
    "MN": [("612", ["Minneapolis", "St. Paul"]), ("218", ["Duluth"])],
    "MO": [("314", ["St. Louis"]), ("816", ["Kansas City"])],
    "NJ": [("201", ["Newark", "Hackensack"]), ("609", ["Trenton", "Princeton"]),
           ("908", ["Elizabeth", "New Brunswick"])],
    "VA": [("703", ["Arlington", "Alexandria"]), ("804", ["Richmond", "Norfolk"])],
    "MD": [("301", ["Bethesda", "Rockville"]), ("410", ["Baltimore", "Annapolis"])],
    "NC": [("919", ["Raleigh", "Durham"]), ("704", ["Charlotte", "Asheville"])],
    "TN": [("615", ["Nashville"]), ("901", ["Memphis"])],
    "WI": [("414", ["Milwaukee"]), ("608", ["Madison"])],
    "UT": [("801", ["Provo", "Ogden", "Orem"])],
    "LA": [("504", ["New Orleans", "Baton Rouge"])],
}

FIRST = ["John", "Mike", "Dave", "Steve", "Bob", "Tom", "Jim", "Gary", "Mark", "Paul",
         "Rick", "Ken", "Susan", "Linda", "Karen", "Chris", "Pat", "Terry", "Dan", "Joe",
         "Larry", "Scott", "Jeff", "Brian", "Lisa", "Carol", "Ed", "Frank", "Greg", "Ray"]
LAST = ["Miller", "Smith", "Johnson", "Brown", "Davis", "Wilson", "Moore", "Taylor",
        "Anderson", "Thomas", "Jackson", "White", "Harris", "Martin", "Garcia", "Clark",
        "Lewis", "Walker", "Hall", "Young", "King", "Wright", "Hill", "Green", "Baker",
        "Nelson", "Carter", "Mitchell", "Roberts", "Turner", "Kowalski", "Novak"]
HANDLES = ["Dr. Byte", "The Wizard", "Captain Modem", "Night Owl", "Sysop Sam",
           "Data Dragon", "Mr. Bits", "Zmodem Zeke", "The Keeper"]

BOARD_WORDS = ["Dungeon", "Byte Barn", "Outpost", "Lighthouse", "Cellar", "Castle",
               "Crossroads", "Hideout", "Treasure Chest", "Tavern", "Lair", "Attic",
               "Fortress", "Junkyard", "Library", "Swamp", "Oasis", "Pit Stop",
               "Software Shack", "Boardwalk", "Ham Shack", "Spaceport", "Bunker",
               "Pirate's Cove", "Joe's Place", "Night Shift", "Third Planet", "Hotline"]
BOARD_PREFIX = ["The ", "The ", "The ", "", "Dark ", "Lost ", "Silicon ", "Midnight ",
                "Blue ", "Iron ", "Electric "]
SPEEDS = ["1200", "2400", "2400", "2400", "9600", "9600 HST", "14.4k", "14.4k v32b",
          "2400 MNP5", "19.2k"]
EXTRAS = ["24hrs", "24hrs", "24 hrs", "FidoNet", "Nodes 1-4", "2 lines", "Games",
          "Files", "Ham radio", "Amiga", "Mac", "C64", "Adult 18+", "Echomail", "Msgs",
          "10pm-6am", "CD-ROM", "Doors", "Pascal", "Weekends"]


def phone(rng, area):
    exchange = rng.randint(200, 999)
    line = rng.randint(0, 9999)
    return "(%s)%03d-%04d" % (area, exchange, line)


def sysop(rng):
    if rng.random() < 0.08:
        return rng.choice(HANDLES)
    name = "%s %s" % (rng.choice(FIRST), rng.choice(LAST))
    return name[:16]


def board(rng):
    for _ in range(20):
        words = [rng.choice(BOARD_PREFIX) + rng.choice(BOARD_WORDS), rng.choice(SPEEDS)]
        if rng.random() < 0.8:
            words.append(rng.choice(EXTRAS))
        # A few boards list their specs after a comma, which the CSV must quote.
        sep = ", " if rng.random() < 0.05 else " "
        text = words[0] + sep + " ".join(words[1:])
        if len(text) <= 28:
            return text
    return (rng.choice(BOARD_WORDS) + " " + rng.choice(SPEEDS))[:28]


def rows(rng):
    states = sorted(PLACES)
    out = []
    for _ in range(COUNT):
        state = rng.choice(states)
        area, cities = rng.choice(PLACES[state])
        out.append([phone(rng, area), state, rng.choice(cities), sysop(rng), board(rng)])
    # Entries listed twice under the same PHONE and STATE (a board that moved
    # its sysop or renamed itself), one of them with the state in lower case.
    for i in rng.sample(range(COUNT), 6):
        dup = list(out[i])
        dup[3] = sysop(rng)
        dup[4] = board(rng)
        if rng.random() < 0.5:
            dup[1] = dup[1].lower()
        out.insert(rng.randrange(len(out) + 1), dup)
    # A few states typed in lower case.
    for i in rng.sample(range(len(out)), 5):
        out[i][1] = out[i][1].lower()
    return out


def check(row):
    widths = [13, 3, 13, 16, 28]
    for value, width in zip(row, widths):
        assert len(value) <= width, (value, width)
        assert all(32 <= ord(c) < 127 for c in value), value
    assert len(row[0]) == 13, row[0]


def main():
    rng = random.Random(SEED)
    data = rows(rng)
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "sample.csv")
    for row in data:
        check(row)
    with open(path, "w", newline="", encoding="ascii") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["phone", "state", "city", "sysop", "name"])
        w.writerows(data)
    print("%s: %d entries" % (path, len(data)))


if __name__ == "__main__":
    main()
