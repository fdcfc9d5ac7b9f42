#!/bin/sh
# The careful script the install is measured against: the same work with standard tools. Four
# connections fetch every content, sha256sum checks each against its digest, and every file and
# then its folder is flushed to disk, one by one.
#   careful.sh CA_FILE CURL_CONFIG DIGEST_LIST FOLDER
# DIGEST_LIST holds "{sha256}  {name}" lines for the files curl writes into FOLDER.
set -eu
ca=$1 config=$2 digests=$3 folder=$4
curl -sS --fail --cacert "$ca" --parallel --parallel-max 4 -K "$config"
cd "$folder"
sha256sum --quiet --strict -c "$digests"
find . -type f -print0 | xargs -0 sync --
sync .
