"""A plain model of what a run must do, for checking whole transcripts.

It sorts the admitted files as the program's quicksort does, plans each disk
step by step as the fill selector is specified, and writes the transcript and
the contents each disk must end with. Disks are tmpfs volumes of 4 KiB
clusters, so every figure is exact.
"""

from harness import PAGE, PLAN_LINE, banner, file_line, free_line, prompt_text


def clusters_of(size):
    return -(-size // PAGE)


def sort_entries(entries):
    def qsort(first, last):
        if first == last:
            return
        i, j = first, last
        pivot = entries[(first + last) // 2]["size"]
        while i <= j:
            while entries[i]["size"] < pivot:
                i += 1
            while entries[j]["size"] > pivot:
                j -= 1
            if i <= j:
                entries[i], entries[j] = entries[j], entries[i]
                i += 1
                j -= 1
        if first < j:
            qsort(first, j)
        if i < last:
            qsort(i, last)

    if entries:
        qsort(0, len(entries) - 1)
    return entries


def plan(clusters, avail):
    """The walk (0-based indexes into `clusters`, ascending, all >= 1)."""
    cells = avail + 1
    fit = [0] * cells
    for c in range(cells):
        for i, x in enumerate(clusters):
            if x <= c:
                fit[c] = i + 1
    last, best, same = [0] * cells, [0] * cells, [0] * cells
    k = fit[avail]
    if k == 0:
        return []

    def picked(cell, position):
        c = cell
        while True:
            if same[c]:
                c = same[c] - 1
            if last[c] == 0:
                return False
            if last[c] == position:
                return True
            c -= clusters[last[c] - 1]

    for p in range(1, k + 1):
        last[clusters[p - 1]] = p
        best[clusters[p - 1]] = clusters[p - 1]
    s = 0
    exceeded = False
    for p in range(k, 0, -1):
        s += clusters[p - 1]
        if s > avail:
            exceeded = True
            break
        last[s] = p
        best[s] = s
    if not exceeded:
        for c in range(s + 1, avail + 1):
            last[c], best[c], same[c] = last[s], s, s + 1
    else:
        for c in range(clusters[0], avail + 1):
            if last[c]:
                continue
            same[c] = same[c - 1] or c
            pick, fill = last[c - 1], best[c - 1]
            for p in range(fit[c], 0, -1):
                x = clusters[p - 1]
                total = x + best[c - x]
                if total > fill and not picked(c - x, p):
                    fill, pick, same[c] = total, p, 0
                    if fill == c:
                        break
            last[c], best[c] = pick, fill
    walk = []
    c = avail
    while c:
        if same[c]:
            c = same[c] - 1
        if not last[c]:
            break
        walk.append(last[c] - 1)
        c -= clusters[last[c] - 1]
    return walk


def expected_run(name, entries, disks, answers=()):
    """`entries`: admitted files in argument order, dicts with 'shown' (the
    argument upper-cased), 'size', 'target', 'data', 'stamp'. `disks`: free
    clusters of each volume. Returns (transcript, exit code, disk contents)."""
    answers = list(answers)
    text = banner(name) + "\n"
    remaining = sort_entries(list(entries))
    contents = []
    for number, avail in enumerate(disks):
        if number > 0:
            text += prompt_text()
            answer = answers.pop(0) if answers else b" "
            if answer in (b"\x03", None):
                return text + "^C\n", 1, contents
            text += "\n\n"
        text += free_line(avail * PAGE)
        empties = [e for e in remaining if e["size"] == 0]
        filled = [e for e in remaining if e["size"] > 0]
        clusters = [clusters_of(e["size"]) for e in filled]
        if not empties and (not filled or clusters[0] > avail):
            return text + f"{name}: Not enough space to copy a file.\n", 1, contents
        walk = [filled[i] for i in plan(clusters, avail)] if filled and clusters[0] <= avail else []
        text += PLAN_LINE
        disk = {}
        free = avail
        for e in walk + empties:
            free -= clusters_of(e["size"])
            text += file_line(e["shown"], e["size"], free * PAGE)
            disk[e["target"]] = (e["data"], e["stamp"])
        contents.append(disk)
        done = {id(e) for e in walk + empties}
        remaining = [e for e in remaining if id(e) not in done]
        if not remaining:
            return text, 0, contents
    raise AssertionError("the model ran out of disks")
