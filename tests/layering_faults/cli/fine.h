/* Duplicates standard output's descriptor and returns it, or -1 on failure. */
int Fine();
