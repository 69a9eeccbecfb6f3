# stelvo_plugin_host(<target> [MODULES <modules>...])
#
# Makes <target> a program that loads strategy plug-ins which may call any public function
# of the library: every Stelvo module it links (directly or through other modules), and the
# MODULES named here (short names: `indicators` for stelvo::indicators), go into it whole
# ($<LINK_LIBRARY:WHOLE_ARCHIVE,...>), and the program exports its symbols to the plug-ins
# (ENABLE_EXPORTS). A plug-in is built against the headers only and resolves the library's
# symbols in the program.
#
# The same function serves Stelvo's own programs, a project that takes Stelvo in through
# add_subdirectory or FetchContent (the modules are the targets stelvo_<module>, also named
# through their aliases stelvo::<module>) and one that uses an installed Stelvo
# (find_package(stelvo) includes this file; the modules are the imported stelvo::<module>).
#
# Naming a module whole by hand does not do: CMake refuses a library that one item of the
# link line names whole and another module links plainly (stelvo::trader links
# stelvo::strategy_import), and a whole archive that appears twice on the line defines its
# symbols twice. So the link closure is computed here, once the program's links are all
# known: at the end of the top-level directory (cmake_language(DEFER)).

function(stelvo_plugin_host target)
  cmake_parse_arguments(H "" "" "MODULES" ${ARGN})
  set(modules "")
  foreach(m IN LISTS H_MODULES)
    list(APPEND modules "stelvo::${m}")
  endforeach()
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  set_property(GLOBAL APPEND PROPERTY STELVO_PLUGIN_HOSTS "${target}")
  set_property(GLOBAL PROPERTY "STELVO_PLUGIN_HOST_MODULES_${target}" "${modules}")
  get_property(scheduled GLOBAL PROPERTY _STELVO_PLUGIN_HOSTS_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY _STELVO_PLUGIN_HOSTS_SCHEDULED TRUE)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _stelvo_finish_plugin_hosts)
  endif()
endfunction()

# The Stelvo module an item of a link list names, by its real target name (an alias is
# followed), or "" (other libraries, generator expressions other than $<LINK_ONLY:...>, the
# test support library).
function(_stelvo_module_of item out_var)
  set(${out_var} "" PARENT_SCOPE)
  if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
    set(item "${CMAKE_MATCH_1}")
  endif()
  if(NOT TARGET "${item}")
    return()
  endif()
  get_target_property(aliased "${item}" ALIASED_TARGET)
  if(aliased)
    set(item "${aliased}")
  endif()
  get_target_property(type "${item}" TYPE)
  if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  # Built here: stelvo_<module> with its export name. Installed: the imported stelvo::<module>.
  get_target_property(module_name "${item}" EXPORT_NAME)
  if((item MATCHES "^stelvo_" AND module_name) OR item MATCHES "^stelvo::")
    set(${out_var} "${item}" PARENT_SCOPE)
  endif()
endfunction()

# Depth first: a module joins _STELVO_ORDER after every module it links. Header-only
# modules are listed too, so that the modules they link keep their place after them.
function(_stelvo_visit_module module)
  get_property(visited GLOBAL PROPERTY _STELVO_VISITED)
  if(module IN_LIST visited)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _STELVO_VISITED "${module}")
  get_target_property(deps "${module}" INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    _stelvo_module_of("${dep}" dep_module)
    if(dep_module)
      _stelvo_visit_module("${dep_module}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY _STELVO_ORDER "${module}")
endfunction()

function(_stelvo_finish_plugin_hosts)
  get_property(hosts GLOBAL PROPERTY STELVO_PLUGIN_HOSTS)
  set_property(GLOBAL PROPERTY STELVO_PLUGIN_HOSTS "")
  set_property(GLOBAL PROPERTY _STELVO_PLUGIN_HOSTS_SCHEDULED FALSE)
  foreach(target IN LISTS hosts)
    get_property(extra GLOBAL PROPERTY "STELVO_PLUGIN_HOST_MODULES_${target}")
    foreach(named IN LISTS extra)
      _stelvo_module_of("${named}" module)
      if(NOT module)
        message(FATAL_ERROR "stelvo_plugin_host(${target}): ${named} is no Stelvo module")
      endif()
    endforeach()
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(NOT direct)
      set(direct "")
    endif()
    # The program's own link items other than Stelvo modules stay as they are; the modules
    # it links, with every module those link, follow as one whole-archive group in which
    # each module comes before the modules it needs. So no module has to appear twice on
    # the link line (twice whole would define its symbols twice).
    set_property(GLOBAL PROPERTY _STELVO_VISITED "")
    set_property(GLOBAL PROPERTY _STELVO_ORDER "")
    set(others "")
    foreach(item IN LISTS direct extra)
      _stelvo_module_of("${item}" module)
      if(module)
        _stelvo_visit_module("${module}")
      else()
        list(APPEND others "${item}")
      endif()
    endforeach()
    get_property(modules GLOBAL PROPERTY _STELVO_ORDER)
    list(REVERSE modules)
    # Runs of static modules go whole; a header-only module keeps its place between them.
    set(items ${others})
    set(run "")
    set(archives "")
    foreach(module IN LISTS modules)
      get_target_property(type "${module}" TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND run "${module}")
        list(APPEND archives "${module}")
      else()
        if(run)
          list(JOIN run "," listed)
          list(APPEND items "$<LINK_LIBRARY:WHOLE_ARCHIVE,${listed}>")
          set(run "")
        endif()
        list(APPEND items "${module}")
      endif()
    endforeach()
    if(run)
      list(JOIN run "," listed)
      list(APPEND items "$<LINK_LIBRARY:WHOLE_ARCHIVE,${listed}>")
    endif()
    set_property(TARGET ${target} PROPERTY LINK_LIBRARIES ${items})
    # A module that another library on the line links (the test support library, or a
    # program's own library) is the same whole archive there: CMake refuses one library with
    # two link features.
    list(JOIN archives "," listed)
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE "WHOLE_ARCHIVE,${listed}")
  endforeach()
endfunction()
