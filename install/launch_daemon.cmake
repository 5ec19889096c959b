# Writes the job file that starts a daemon as root when the system starts, with no arguments:
# "<root>/Library/LaunchDaemons/<label>.plist", root-owned, mode 0644. Set before it runs:
# ZIRUVOD_JOB_LABEL and ZIRUVOD_JOB_PROGRAM (the program's path relative to the system root).

set(root "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" root "${root}")
set(staged "$ENV{DESTDIR}${root}")

# The program's path as the installed system sees it (without DESTDIR), as XML text.
set(program "${root}/${ZIRUVOD_JOB_PROGRAM}")
string(REPLACE "&" "&amp;" program "${program}")
string(REPLACE "<" "&lt;" program "${program}")
string(REPLACE ">" "&gt;" program "${program}")

set(job "${staged}/Library/LaunchDaemons/${ZIRUVOD_JOB_LABEL}.plist")
message(STATUS "Installing: ${job}")
file(MAKE_DIRECTORY "${staged}/Library/LaunchDaemons")
file(WRITE "${job}.tmp" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\">
<dict>
	<key>Label</key>
	<string>${ZIRUVOD_JOB_LABEL}</string>
	<key>ProgramArguments</key>
	<array>
		<string>${program}</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
")
file(CHMOD "${job}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${job}.tmp" "${job}")
# The last install step makes it root-owned with the rest.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${job}")
