SELECT CONCAT(o.doc_no, '-', l.line_no) AS sourceRecordId,
       l.goods_id AS sourceCatalogItemId,
       g.goods_code AS sourceGoodsCode,
       o.supplier_code AS supplierCode,
       su.supplier_name AS supplierName,
       l.batch_no AS batchNo,
       b.production_date AS productionDate,
       b.valid_until AS validUntil,
       o.purchase_date AS purchaseDate,
       l.qty AS purchaseQty,
       o.doc_no AS documentNo,
       l.line_no AS lineNo,
       o.updated_at AS sourceUpdatedAt
FROM purchase_order o
JOIN purchase_line l ON l.doc_no = o.doc_no
JOIN goods g ON g.goods_id = l.goods_id
JOIN supplier su ON su.supplier_code = o.supplier_code
JOIN goods_batch b ON b.goods_id = l.goods_id AND b.batch_no = l.batch_no
