#!/bin/sh
# Checks that libsvcommon exports its interface and nothing else:
#   check_exports.sh <path to libsvcommon.so>
# Every defined dynamic symbol must match one of the allowed forms, and each
# of the required names must be present.
set -eu
lib=$1
names=$(nm -D --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | c++filt)

classes='(ini::CConfig|CUtility|app::CProtocolBase|net::CProtocolTranslator)'
allowed="^g_pLog\$
^g_nTraceLevel\$
^InitBoostLog\\(std::(__cxx11::)?(basic_string<char, std::char_traits<char>, std::allocator<char> >|string)\\)\$
^UninitBoostLog\\(\\)\$
^GetMatchThresholdLevel2\\(int\\*\\)\$
^vek::utility::[A-Za-z_0-9]+(\\[abi:cxx11\\])?\\(
^vek::${classes}::
^(typeinfo|typeinfo name|vtable) for vek::${classes}\$"

unexpected=$(printf '%s\n' "$names" | grep -Ev "$(printf '%s' "$allowed" | paste -sd '|' -)" || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports in $lib:"
  printf '%s\n' "$unexpected"
  exit 1
fi

status=0
for required in 'g_pLog' 'g_nTraceLevel' 'InitBoostLog(' 'UninitBoostLog()' \
    'GetMatchThresholdLevel2(int*)' 'vek::utility::GetExeDirFullPathA' \
    'vek::utility::GetServerInfoList(' 'vek::utility::GenerateToken(' \
    'vek::ini::CConfig::ReadInt(' 'vek::CUtility::GetMatchThreshold(' \
    'vek::app::CProtocolBase::ReadBlock(' 'vek::net::CProtocolTranslator::Translate(' \
    'vtable for vek::ini::CConfig'; do
  if ! printf '%s\n' "$names" | grep -qF -- "$required"; then
    echo "missing export in $lib: $required"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$(printf '%s\n' "$names" | wc -l) exports, all expected"
exit $status
