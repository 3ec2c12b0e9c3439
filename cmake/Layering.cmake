# The layering rule as a configure-time check: a game library reaches the outside world only
# through the platform interfaces, never through an implementation, so the programs (and the
# tests) are the only places that choose one.

# The readable name of a target of this project: kestrova_menu -> kestrova::menu.
function(_kestrova_display_name target out)
  string(REGEX REPLACE "^kestrova_" "kestrova::" name "${target}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Walks every target `root` links, directly or through other targets of this project (public and
# private links alike), and stops the configure step at the first one defined in a forbidden
# folder, naming the chain of links that leads there.
function(_kestrova_check_links root forbidden)
  set(queue ${root})
  set(seen ${root})
  set(chain_${root} "")
  while(queue)
    list(POP_FRONT queue current)
    set(links "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(values ${current} ${property})
      if(values)
        list(APPEND links ${values})
      endif()
    endforeach()
    foreach(link IN LISTS links)
      # A static library's private links show up among its interface ones as $<LINK_ONLY:...>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(NOT TARGET "${link}")
        continue()  # a flag, a file or a generator expression
      endif()
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
      if(link IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${link})
      get_target_property(imported ${link} IMPORTED)
      if(imported)
        continue()  # a system library: not ours to layer
      endif()
      set(chain_${link} ${chain_${current}} ${current})
      get_target_property(dir ${link} SOURCE_DIR)
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
      foreach(bad IN LISTS forbidden)
        if(folder STREQUAL bad OR folder MATCHES "^${bad}/")
          set(path "")
          foreach(step IN LISTS chain_${link})
            _kestrova_display_name(${step} name)
            list(APPEND path ${name})
          endforeach()
          _kestrova_display_name(${link} linkName)
          list(APPEND path ${linkName})
          list(JOIN path " -> " path)
          _kestrova_display_name(${root} rootName)
          message(FATAL_ERROR
                  "${rootName} links ${linkName}, an implementation in ${folder}/ (${path}). "
                  "A game library uses only the platform interfaces (platform/engine, "
                  "platform/services); the programs in apps/ and the tests choose the "
                  "implementations and hand them to App.")
        endif()
      endforeach()
      list(APPEND queue ${link})
    endforeach()
  endwhile()
endfunction()

# kestrova_check_layering(LIBRARIES <name>... FORBIDDEN <folder>...): every kestrova_<name> must
# not link, even indirectly, a target defined in one of the folders (relative to the project).
# Call it after every folder has been added.
function(kestrova_check_layering)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;FORBIDDEN" ${ARGN})
  foreach(name IN LISTS ARG_LIBRARIES)
    if(NOT TARGET kestrova_${name})
      message(FATAL_ERROR "kestrova_check_layering: there is no library kestrova::${name}")
    endif()
    _kestrova_check_links(kestrova_${name} "${ARG_FORBIDDEN}")
  endforeach()
endfunction()
