# The page through a link that cuts: small and big files with awkward names, some cancelled then
# sent again, a reload mid-batch, the link broken at points drawn from a seed (a body cut, an
# answer lost on its way back, a bare 500). Each file must be on the PC once and every line of the
# page true: the rows say how many files and cuts, and the doubles, missing files and wrong lines
# (all 0). PAGE_CUTS_SEEDS seeds (10), PAGE_CUTS_SMALL small files (40) and PAGE_CUTS_BIG big
# ones (2) each. Real Chromium against its own standalone_server on loopback.
case_name="page, link that cuts"
page_cuts_case() {
    ensure_packages chromium
    ensure_node
    [ -d tests/page/node_modules/playwright-core ] || (cd tests/page && npm ci --no-audit --no-fund >/dev/null)
    local out=$BENCH_WORK/page_cuts.tsv measure value budget
    BENCH_SERVER=$BENCH_SERVER BENCH_TEMPLATES=$BENCH_TEMPLATES timeout --kill-after=30 3600 \
        node bench/page_cuts/client.mjs "${PAGE_CUTS_SEEDS:-10}" "${PAGE_CUTS_SMALL:-40}" "${PAGE_CUTS_BIG:-2}" "$out" ||
        { [ -s "$out" ] || bench_fail "$case_name : le client a échoué"; }
    while IFS=$'\t' read -r measure value budget; do
        bench_log "$case_name : $measure : $value"
        bench_row "$case_name" "$measure" "$value" "$budget"
    done <"$out"
    awk -F'\t' '$3 == "0" && $2 != "0" { bad = 1 } END { exit bad }' "$out" ||
        bench_fail "$case_name : des fichiers en double, manquants ou des lignes fausses (voir plus haut)"
}
page_cuts_case
