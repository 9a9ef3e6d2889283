// Only here to make the libraries' shared precompiled header (library_pch.hpp).
