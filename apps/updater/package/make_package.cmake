# Builds the release file: the stub, padded so that the gzip tar starts at ARCHIVE_OFFSET, then the tar of one
# top folder holding the programs, instance.json (this build's configuration) and the renderer folder with the
# PDF engine module (the font is linked there at install). The programs and the module go in stripped; their
# debug information goes to DEBUG, one <name>.debug each, which the stripped copy names in its debug link.
# In: OUTPUT, WORK, STUB, INSTALL_RELATIVE, DATA_DIRECTORY, ACTION_ID, PROGRAMS (list of built program files),
# PDF_ENGINE (the built engine module), DEBUG (folder for the debug files), OBJCOPY, STRIP (binutils' tools).
foreach(input IN ITEMS DEBUG OBJCOPY STRIP)
  if("${${input}}" STREQUAL "")
    message(FATAL_ERROR "make_package.cmake needs ${input}")
  endif()
endforeach()
# The stub's place: room to grow, far below the 64 KiB the updater reads of a stub.
set(ARCHIVE_OFFSET 16384)
file(REMOVE_RECURSE ${WORK} ${DEBUG})
set(release ${WORK}/release)
file(MAKE_DIRECTORY ${release}/renderer ${DEBUG})

# Copies `built` into `folder` stripped, with the permissions given after it (a module keeps its dynamic
# symbols, which its loader looks up). Its debug information goes to DEBUG/<name>.debug first, so that the
# copy's debug link carries that file's checksum.
function(add_stripped built folder)
  get_filename_component(name ${built} NAME)
  foreach(step IN ITEMS "${OBJCOPY};--only-keep-debug;${built};${DEBUG}/${name}.debug"
                        "${STRIP};--strip-all;-o;${folder}/${name};${built}"
                        "${OBJCOPY};--add-gnu-debuglink=${DEBUG}/${name}.debug;${folder}/${name}")
    execute_process(COMMAND ${step} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "stripping ${built} failed: ${step}: ${rc}")
    endif()
  endforeach()
  file(CHMOD ${folder}/${name} FILE_PERMISSIONS ${ARGN})
endfunction()
foreach(program IN LISTS PROGRAMS)
  add_stripped(${program} ${release}
               OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
add_stripped(${PDF_ENGINE} ${release}/renderer OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND ${release}/vornrefit --configuration OUTPUT_FILE ${release}/instance.json RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vornrefit --configuration failed: ${rc}")
endif()
# Every mode fixed in the archive, whatever the build host's umask made of the folders and instance.json:
# folders and programs 0755, the rest 0644.
execute_process(COMMAND tar --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX -czf ${WORK}/release.tar.gz
                        -C ${WORK} release
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tar failed: ${rc}")
endif()

# The stub's system folders (ENVIRONMENT, the build's): a production package's are fixed, as its programs ignore
# BRENVIA_ROOT and PROGRAMDATA when they run as root; test and development packages take both, so that their
# tests run the stub in a temporary root.
if(ENVIRONMENT STREQUAL "production")
  set(SYSTEM_ROOT "")
  set(PROGRAM_DATA "$root/var/lib")
elseif(ENVIRONMENT STREQUAL "test" OR ENVIRONMENT STREQUAL "development")
  set(SYSTEM_ROOT "\${BRENVIA_ROOT:-}")
  set(PROGRAM_DATA "\${PROGRAMDATA:-$root/var/lib}")
else()
  message(FATAL_ERROR "ENVIRONMENT must be production, development or test, not '${ENVIRONMENT}'")
endif()
file(READ ${STUB} stub)
string(LENGTH "${ARCHIVE_OFFSET}" digits)
math(EXPR zeros "10 - ${digits}")
string(REPEAT "0" ${zeros} padding)
math(EXPR ARCHIVE_START "${ARCHIVE_OFFSET} + 1")
set(ARCHIVE_OFFSET "${padding}${ARCHIVE_OFFSET}")
string(CONFIGURE "${stub}" stub @ONLY)
# Padded with line feeds up to the archive (at least one).
string(LENGTH "${stub}" length)
math(EXPR fill "${ARCHIVE_START} - 1 - ${length}")
if(fill LESS 1)
  message(FATAL_ERROR "the setup stub is longer than its place")
endif()
string(REPEAT "\n" ${fill} tail)
file(WRITE ${WORK}/stub.sh "${stub}${tail}")
execute_process(COMMAND cat ${WORK}/stub.sh ${WORK}/release.tar.gz OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "assembling ${OUTPUT} failed: ${rc}")
endif()
